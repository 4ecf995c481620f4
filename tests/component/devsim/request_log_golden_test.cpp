// How requests show in the request log, pinned: the arguments each kind of record logs
// (a secret left out, enums by name, times as text, a block by its size, a search by its
// id) and the text of the whole entry, for requests of different kinds.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "devsim/site.h"
#include "qorv_sdk_client/client.h"
#include "qorv_wire/ops.h"
#include "wire_test_client.h"

namespace qorv::devsim {
namespace {

using namespace std::chrono_literals;
using wire::Op;

// Sends a fixed series of requests to two simulated devices and compares the text of the log with
// a pinned list. Device b is a brivane with channels from 1 and device c a calmoth with channels
// from 0, so both families' requests are covered. Client b finishes before client c connects,
// because the comparison depends on the order of entries. The answers are not checked here: a
// refusal shows only as the status at the end of its entry.
constexpr const char* kSite = R"({
  "devices": [
    {"name": "b", "family": "brivane", "users": [{"name": "admin", "password": "pw"}],
     "analogChannels": 2, "firstAnalogChannel": 1},
    {"name": "c", "family": "calmoth", "users": [{"name": "admin", "password": "pw"}],
     "analogChannels": 2, "firstAnalogChannel": 0}]
})";

using Client = TestWireClient;

TEST(RequestLogGolden, RequestsOfEveryKindShowTheirArgumentsAsBefore) {
  std::string error;
  auto site = Site::startJson(kSite, error, true);
  ASSERT_TRUE(site) << error;
  const wire::DateTime t1{2024, 5, 1, 10, 0, 0}, t2{2024, 5, 1, 10, 59, 59};

  Client b;
  ASSERT_TRUE(b.connect(site->devices()[0].port));
  b.wire->request<Op::login>(wire::Credentials{"admin", "pw"}, 2s);
  // The record is filled by position while the entry lists its keys alphabetically: {2, 1, 3} is
  // channel 2, substream 1, kind 3, and shows as channel, kind, substream.
  b.wire->request<Op::liveOpen>(wire::ChannelStream{2, 1, 3}, 2s);
  b.wire->request<Op::ptzControl>(wire::PtzControl{1, wire::PtzAction::zoomIn, 1, 5}, 2s);
  b.wire->request<Op::ptzPreset>(wire::PtzPreset{1, wire::PresetOp::go, 7}, 2s);
  b.wire->request<Op::ptzCruise>(wire::PtzCruise{1, wire::CruiseOp::setDwell, 1, 2, 9}, 2s);
  b.wire->request<Op::ptzTrack>(wire::PtzTrack{1, wire::TrackOp::startRecord}, 2s);
  b.wire->request<Op::ptzGetCruise>(wire::CruiseQuery{1, 3}, 2s);
  b.wire->request<Op::findOpen>(wire::FindQuery{1, 0xFF, t1, t2}, 2s);
  b.wire->request<Op::findNext>(wire::StreamRef{77}, 2s);
  // The three references show as "refs":[5,6,7]; the download below carries an empty list, and its
  // entry must have no refs key.
  b.wire->request<Op::playByName>(wire::FileName{"ch01.rec", {5, 6, 7}}, 2s);
  b.wire->request<Op::downloadOpen>(wire::FileName{"ch02.rec", {}}, 2s);
  b.wire->request<Op::playByTime>(wire::TimeSpanQuery{2, t1, t2}, 2s);
  b.wire->request<Op::playControl>(wire::PlayControl{9, wire::PlayAction::setPosition, 50}, 2s);
  b.wire->request<Op::timeSet>(wire::TimeValue{t2}, 2s);
  b.wire->request<Op::configSet>(wire::ConfigBlock{1040, 1, {1, 2, 3, 4}}, 2s);

  // An entry can appear after its answer has arrived, so b's last one is awaited before c
  // connects; otherwise it could land among c's entries.
  ASSERT_TRUE(site->log().waitFor("b", "config.set", 5s));

  Client c;
  ASSERT_TRUE(c.connect(site->devices()[1].port));
  // The refused login leaves the connection open, so the next login goes out on it and both
  // entries carry #2.
  c.wire->request<Op::login>(wire::Credentials{"admin", "wrong"}, 2s);
  c.wire->request<Op::login>(wire::Credentials{"admin", "pw"}, 2s);
  c.wire->request<Op::talkSetting>(wire::TalkSetting{2, 1, 16, 8000}, 2s);
  c.wire->request<Op::ptzCommand>(wire::PtzCommand{0, 11, -1, 2, 3, 1}, 2s);
  c.wire->request<Op::ioControl>(wire::IoControl{4, -2, 5}, 2s);
  c.wire->request<Op::configGet>(wire::ConfigQuery{1041, 1}, 2s);
  // Only the first value of this query is logged, as kind 3; config.get above logs both values of
  // the same record type.
  c.wire->request<Op::stateGet>(wire::ConfigQuery{3, 1}, 2s);
  c.wire->request<Op::findClose>(wire::StreamRef{12}, 2s);
  c.wire->request<Op::logout>(wire::NoBody{}, 2s);
  ASSERT_TRUE(site->log().waitFor("c", "logout", 5s));

  // Order, spacing and key order all count. A hello comes first for each device because connecting
  // sends it, and a status is printed only when it is not 0. Where a line has no comma at its end,
  // the two literals join into one entry.
  const std::vector<std::string> expected = {
      R"(b #1 hello {"peer":"test","version":1})",
      R"(b #1 login {"user":"admin"})",
      R"(b #1 live.open {"channel":2,"kind":3,"substream":1})",
      R"(b #1 ptz.control {"action":"zoomIn","channel":1,"speed":5,"stop":1})",
      R"(b #1 ptz.preset {"channel":1,"op":"go","preset":7} -> status 17)",
      R"(b #1 ptz.cruise {"channel":1,"cruise":1,"op":"setDwell","point":2,"value":9})",
      R"(b #1 ptz.track {"channel":1,"op":"startRecord"})",
      R"(b #1 ptz.getcruise {"channel":1,"cruise":3})",
      R"(b #1 find.open {"channel":1,"end":"2024-05-01 10:59:59",)"
      R"("start":"2024-05-01 10:00:00","type":255})",
      R"(b #1 find.next {"search":77} -> status 17)",
      R"(b #1 play.byname {"name":"ch01.rec","refs":[5,6,7]} -> status 17)",
      R"(b #1 download.open {"name":"ch02.rec"} -> status 17)",
      R"(b #1 play.bytime {"channel":2,"end":"2024-05-01 10:59:59",)"
      R"("start":"2024-05-01 10:00:00"} -> status 17)",
      R"(b #1 play.control {"action":"setPosition","stream":9,"value":50} -> status 17)",
      R"(b #1 time.set {"time":"2024-05-01 10:59:59"})",
      R"(b #1 config.set {"channel":1,"command":1040,"size":4})",
      R"(c #2 hello {"peer":"test","version":1})",
      R"(c #2 login {"user":"admin"} -> status 1)",
      R"(c #2 login {"user":"admin"})",
      R"(c #2 talk.setting {"bits":16,"encoding":1,"rate":8000,"setting":2})",
      R"(c #2 ptz.command {"channel":0,"command":11,"stop":1,"value1":-1,"value2":2,"value3":3})",
      R"(c #2 io.control {"a":-2,"b":5,"kind":4})",
      R"(c #2 config.get {"channel":1,"command":1041} -> status 12)",
      R"(c #2 state.get {"kind":3} -> status 12)",
      R"(c #2 find.close {"search":12} -> status 12)",
      R"(c #2 logout)",
  };
  std::vector<std::string> got;
  // Entries whose op starts with "session." are dropped, as the list pins requests only; find
  // returns 0 just for a match at the very start.
  for (const LogEntry& e : site->log().entries())
    if (e.op.find("session.") != 0) got.push_back(e.describe());
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qorv::devsim
