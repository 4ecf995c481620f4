// The simulator on its own: sites from JSON, what a device does with broken or hostile
// input, faults, and the control channel. Clients here speak the wire directly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <thread>

#include "devsim/control.h"
#include "devsim/site.h"
#include "qorv_sdk_client/client.h"
#include "qorv_wire/codec.h"
#include "qorv_wire/ops.h"
#include "wire_test_client.h"

namespace qorv::devsim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts simulated sites inside the test process and checks them from outside, through wire
// clients, raw sockets and the control port, and from inside, through the site's log. Port 0 lets
// the system choose, so a test asks the running site for the real port before it connects. The log
// is filled by the site while the test runs, which is why several checks wait for an entry instead
// of reading it at once. The single device here has just channels 1 and 33, so channel 2 serves as
// a missing one.
constexpr const char* kOneDevice = R"({
  "controlPort": 0,
  "devices": [{"name": "d", "users": [{"name": "admin", "password": "pw"}],
               "analogChannels": 1, "firstAnalogChannel": 1, "ipChannels": 1, "firstIpChannel": 33}]
})";

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failed start the test is marked failed, with the reason, and the
// result is null.
std::unique_ptr<Site> startOrFail(const char* json) {
  std::string error;
  auto site = Site::startJson(json, error, true);
  EXPECT_TRUE(site) << error;
  return site;
}

using Client = TestWireClient;

TEST(Site, DefaultSiteStartsOnFreePortsAndStopsCleanly) {
  std::string error;
  auto site = Site::startDefault(error);
  ASSERT_TRUE(site) << error;
  const auto devices = site->devices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].name, "recorder");
  EXPECT_EQ(devices[0].family, "brivane");
  EXPECT_EQ(devices[0].analogCount, 4);
  EXPECT_EQ(devices[0].firstAnalogChannel, 1);
  EXPECT_EQ(devices[0].ipCount, 8);
  EXPECT_EQ(devices[0].firstIpChannel, 33);
  EXPECT_NE(devices[0].port, devices[1].port);
  EXPECT_NE(site->discoveryPort(), 0);
  EXPECT_NE(site->calmothDiscoveryPort(), 0);
  EXPECT_NE(site->controlPort(), 0);
  EXPECT_NE(site->relayPort(), 0);
  // The Calmoth devices: a recorder and a camera, channels from 0, type texts by code.
  EXPECT_EQ(devices[2].family, "calmoth");
  EXPECT_EQ(devices[2].typeText, "NVR");
  EXPECT_EQ(devices[2].firstAnalogChannel, 0);
  EXPECT_EQ(devices[3].typeText, "IPC");
  // Recording sizes on this device must be whole multiples of 1024 bytes; a size of 1500 would
  // leave 476 and fail, with the recording's name.
  for (const auto& r : site->recordings(devices[2].name)) EXPECT_EQ(r.size % 1024, 0u) << r.name;
  EXPECT_FALSE(site->recordings("recorder").empty());
  // Copied while the site runs, since the last check needs the number after the stop.
  const std::uint16_t port = devices[0].port;
  {
    Client c;
    ASSERT_TRUE(c.connect(port));
    EXPECT_TRUE(c.login("80417").ok());
    // The client is still connected and logged in here, so stop has to end a live session rather
    // than an idle site; the client is destroyed only afterwards, at the end of the block.
    site->stop();  // with a session open
  }
  Client after;
  EXPECT_FALSE(after.connect(port)) << "nothing listens after stop";
}

TEST(Site, InvalidDescriptionsAreRefusedWithAReason) {
  // The reason is a part of the expected message, not the whole of it, so wording around it may
  // change without breaking the case.
  struct Case {
    const char* json;
    const char* reason;
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {R"({"devices": [{"name": "a", "colour": 1}]})", "unknown field \"colour\""},
      {R"({"devices": [{"name": "a", "family": "other"}]})", "unknown family"},
      {R"({"devices": [{"name": "a"}, {"name": "a"}]})", "two devices are called \"a\""},
      {R"({"devices": [{"name": "a", "port": 5000}, {"name": "b", "port": 5000}]})", "port 5000"},
      {R"({"devices": [{"name": "a", "port": 70000}]})", "port must be a number from 0 to 65535"},
      {R"({"devices": [{"users": []}]})", "name is required"},
      {R"({"devices": [{"name": "a", "recordings": [{"channel": 1,
       "start": "2024-01-01 10:00:00"}]}]})",
       "stop or duration is required"},
      {R"({"devices": [{"name": "a", "recordings": [{"channel": 1, "start": "yesterday",
       "duration": 5}]}]})",
       "start must be"},
      {R"({"devices": [{"name": "a", "recordings": [{"start": 10, "stop": 5}]}]})",
       "stop must lie after start"},
      {R"({"devices": [{"name": "a", "faults": [{"op": "lgoin", "error": 1}]}]})",
       "unknown op \"lgoin\""},
      {R"({"devices": [{"name": "a", "alarms": [{"type": 3}]}]})", "everyMs is required"},
      {R"({"devices": [{"name": "a", "recordingPlan": {"types": ["sometimes"]}}]})",
       "one of: timed"},
  };
  // Only the parser runs, so no port is opened, and each case gets a fresh error text so that one
  // message cannot satisfy the next case.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseSiteConfig(c.json, error)) << c.json;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " -> " << error;
  }
  // The built-in description goes through the same parser, which guards against a new rule that
  // would refuse it.
  std::string error;
  EXPECT_TRUE(parseSiteConfig(defaultSiteJson(), error)) << error;
}

TEST(Site, PortInUseFailsTheStartWithAReason) {
  // This site must stay alive to the end of the test: it holds the port that the second
  // description asks for.
  auto first = startOrFail(kOneDevice);
  const std::string json =
      R"({"devices": [{"name": "x", "port": )" + std::to_string(first->port("d")) + "}]}";
  std::string error;
  EXPECT_FALSE(Site::startJson(json, error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

// Raw bytes at a device: each kind of garbage closes that connection, with the reason in
// the log, and leaves the device serving others.
TEST(SiteWire, BrokenInputClosesOnlyThatConnection) {
  auto site = startOrFail(kOneDevice);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  // Builds one whole frame with the given kind and payload; the other header values stay the same
  // for the cases that use it.
  auto frame = [](wire::FrameKind kind, std::vector<std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> out;
    wire::appendFrame(out, {kind, 0, 0, 1, 0}, payload);
    return out;
  };
  // A bare 16-byte header whose first four bytes announce one byte more than the limit. No body
  // follows, so the refusal has to come from the announced size alone.
  std::vector<std::uint8_t> oversize(16, 0);
  media::putLe32(oversize.data(), wire::kMaxFrameSize + 1);
  oversize[4] = 3;
  auto oldHello = wire::encode(wire::Hello{99, "old"});
  const Case cases[] = {
      {"garbage", std::vector<std::uint8_t>(64, 0xFF), "protocol error"},
      {"oversize", oversize, "frame larger than the limit"},
      {"request before hello", frame(wire::FrameKind::request), "expected a hello"},
      {"unknown version", frame(wire::FrameKind::hello, oldHello),
       "unsupported protocol version 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with a session.close on the same device, so without clearing, the wait below
    // could find the previous case's entry and its reason.
    site->log().clear();
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), site->port("d")});
    asio::write(s, asio::buffer(c.bytes));
    timeval wait{2, 0};  // a device that does not hang up fails the case instead of hanging it
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The device hangs up: reads end instead of blocking.
    std::vector<std::uint8_t> sink(4096);
    asio::error_code ec;
    // Whatever the device sent before hanging up is read and thrown away; the loop ends at the
    // first error or after 100 reads.
    for (int i = 0; i < 100 && !ec; ++i) s.read_some(asio::buffer(sink), ec);
    // Both endings count as a hang-up: TCP reports a reset instead of an orderly end when the
    // other side closes with input still unread.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    const auto closed = site->log().waitFor("d", "session.close", 2s);
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->args["reason"].get<std::string>().find(c.reason), std::string::npos)
        << closed->args["reason"];
  }
  Client ok;
  ASSERT_TRUE(ok.connect(site->port("d")));
  EXPECT_TRUE(ok.login().ok());
}

TEST(SiteWire, RequestsAreLoggedWithTheirArgumentsButNoPassword) {
  auto site = startOrFail(kOneDevice);
  Client c;
  ASSERT_TRUE(c.connect(site->port("d")));
  EXPECT_EQ(c.login("wrong").status, 1u);
  ASSERT_TRUE(c.login().ok());
  EXPECT_FALSE(c.wire->request<wire::Op::liveOpen>(wire::ChannelStream{2, 0}, 2s).ok());
  const auto logins = site->log().find("d", "login");
  ASSERT_EQ(logins.size(), 2u);
  // Comparing the whole object shows that no other key was logged, which also covers the wrong
  // password; the scan below looks only for the right one.
  EXPECT_EQ(logins[0].args, json({{"user", "admin"}}));
  EXPECT_EQ(logins[0].status, 1);
  EXPECT_EQ(logins[1].status, 0);
  for (const auto& e : site->log().entries())
    EXPECT_EQ(e.args.dump().find("pw"), std::string::npos);
  const auto live = site->log().find("d", "live.open");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].args["channel"], 2);
  EXPECT_EQ(live[0].status, 17) << "no channel 2: the family's bad-argument code";
}

// Every row of the op table reaches the device through its own records: the request
// encoded as its row declares is decoded, logged under the row's name with arguments
// when it carries any, and answered by a handler; an answer decodes as the row's answer
// record. The relay's rows are no device's: a device refuses them as malformed.
TEST(SiteWire, EveryOpOfTheTableIsDecodedLoggedAndHandled) {
  auto site = startOrFail(kOneDevice);
  Client c;
  ASSERT_TRUE(c.connect(site->port("d")));
  // The session logs after it answers: wait for each entry past the last one seen.
  std::uint64_t lastSeq = 0;
  // Waits for an entry of this op newer than the last one taken, then moves the mark. The login
  // row needs this: the login made before the loop is already in the log and would otherwise be
  // taken for the row's own.
  const auto nextEntry = [&](std::string_view op) {
    auto e =
        site->log().waitFor([&](const LogEntry& e) { return e.op == op && e.seq > lastSeq; }, 5s);
    if (e) lastSeq = e->seq;
    return e;
  };
  ASSERT_TRUE(c.login().ok());
  ASSERT_TRUE(nextEntry("login"));
  // Unpacks the table into its rows and calls check on them from left to right. Each row has its
  // own type, so the records are chosen at compile time. A failed ASSERT inside check leaves only
  // that call, and the remaining rows still run.
  std::apply(
      [&](const auto&... decl) {
        const auto check = [&](const auto& d) {
          using Decl = std::remove_cvref_t<decltype(d)>;
          SCOPED_TRACE(std::string(d.name));
          // All values are defaults, so a handler may well refuse the request. That is accepted:
          // what counts is that it was decoded, answered, and logged with the same status as the
          // reply.
          const typename Decl::Request body{};
          const auto reply = c.wire->request<Decl::op>(body, 2s);
          ASSERT_EQ(reply.transport, sdk_client::Transport::ok);
          const auto logged = nextEntry(d.name);
          ASSERT_TRUE(logged);
          if (d.senders & wire::kSentToRelay) {
            EXPECT_EQ(logged->fault, "malformed request");
            return;
          }
          EXPECT_NE(logged->fault, "malformed request");
          EXPECT_EQ(logged->status, static_cast<std::int64_t>(reply.status));
          EXPECT_EQ(logged->args.empty(), (std::is_same_v<typename Decl::Request, wire::NoBody>));
          if (reply.ok()) {
            EXPECT_TRUE(wire::decode<typename Decl::Response>(reply.payload))
                << "the answer's record";
          }
          // The logout row ends the login that later rows rely on, so the client logs in again on
          // the same connection and takes that entry too, keeping the mark up to date.
          if (Decl::op == wire::Op::logout) {
            ASSERT_TRUE(c.login().ok());
            ASSERT_TRUE(nextEntry("login"));
          }
        };
        (check(decl), ...);
      },
      wire::kOpTable);
}

TEST(SiteFaults, MatchTimesAndDelayShapeTheAnswers) {
  auto site = startOrFail(kOneDevice);
  // The match narrows the fault to requests whose logged argument cruise is 32: cruise 31 is
  // answered normally and cruise 32 gets status 23.
  FaultConfig onlyCruise32;
  onlyCruise32.op = "ptz.getcruise";
  onlyCruise32.match = {{"cruise", 32}};
  onlyCruise32.error = 23;
  site->addFault("d", onlyCruise32);
  FaultConfig twice;
  twice.op = "live.keyframe";
  twice.error = 24;
  twice.times = 2;
  site->addFault("d", twice);
  // With no error set, this fault only delays the answer, and the request still succeeds.
  FaultConfig late;
  late.op = "time.get";
  late.delayMs = 200;
  site->addFault("d", late);

  Client c;
  ASSERT_TRUE(c.connect(site->port("d")));
  ASSERT_TRUE(c.login().ok());
  auto& w = *c.wire;
  EXPECT_TRUE(w.request<wire::Op::ptzGetCruise>(wire::CruiseQuery{1, 31}, 2s).ok());
  EXPECT_EQ(w.request<wire::Op::ptzGetCruise>(wire::CruiseQuery{1, 32}, 2s).status, 23u);
  // The fault is used up after two requests, so the statuses run 24, 24, 0.
  for (std::uint32_t expected : {24u, 24u, 0u})
    EXPECT_EQ(w.request<wire::Op::keyFrame>(wire::ChannelStream{1, 0}, 2s).status, expected);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.request<wire::Op::timeGet>({}, 2s).ok());
  // The limit lies 10 ms under the configured 200 ms, which leaves room for small timing
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 190ms);
  const auto refused = site->log().find("d", "ptz.getcruise");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(refused[0].fault.empty());
  EXPECT_NE(refused[1].fault.find("\"error\":23"), std::string::npos);
}

TEST(SiteControl, CommandsReachTheRunningSite) {
  auto site = startOrFail(kOneDevice);
  const std::uint16_t port = site->controlPort();
  std::string error;
  auto status = controlRequest(port, {{"cmd", "status"}}, 2s, error);
  ASSERT_TRUE(status) << error;
  EXPECT_EQ((*status)["devices"][0]["port"], site->port("d"));

  auto reply = controlRequest(
      port, {{"cmd", "alarm"}, {"device", "d"}, {"type", 3}, {"channels", {1}}}, 2s, error);
  ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : error);
  const auto alarm = site->log().waitFor("d", "alarm", 2s);
  ASSERT_TRUE(alarm);
  // The command names channel 1, and the log shows [0,1]: position 1 is set and position 0 is not.
  EXPECT_EQ(alarm->args["channels"], json({0, 1}));
  EXPECT_EQ(alarm->args["message"], 0x4000) << "the family's default kind";

  // No count is given, so the fault stays until it is cleared; the same connection is refused with
  // 153 first and can log in after clearFaults.
  reply = controlRequest(
      port, {{"cmd", "fault"}, {"device", "d"}, {"fault", {{"op", "login"}, {"error", 153}}}}, 2s,
      error);
  ASSERT_TRUE(reply && (*reply)["ok"] == true);
  Client c;
  ASSERT_TRUE(c.connect(site->port("d")));
  EXPECT_EQ(c.login().status, 153u);
  ASSERT_TRUE(controlRequest(port, {{"cmd", "clearFaults"}, {"device", "d"}}, 2s, error));
  EXPECT_TRUE(c.login().ok());

  // An unknown device, an unknown op and an unknown command are still answered: a reply arrives
  // with ok false and a text, unlike the unreachable port below, which yields no reply and fills
  // error instead.
  for (const json& bad :
       {json{{"cmd", "alarm"}, {"device", "nope"}, {"type", 1}},
        json{{"cmd", "fault"}, {"device", "d"}, {"fault", {{"op", "x"}}}}, json{{"cmd", "fly"}}}) {
    reply = controlRequest(port, bad, 2s, error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ((*reply)["ok"], false) << bad.dump();
    EXPECT_TRUE((*reply)["error"].is_string());
  }
  EXPECT_FALSE(controlRequest(1, {{"cmd", "status"}}, 500ms, error));
  EXPECT_NE(error.find("cannot reach"), std::string::npos) << error;
}

}  // namespace
}  // namespace qorv::devsim
