// qorv-host against a qorv-devsim process whose devices misbehave on purpose (the
// simulator's faults, a device going offline): Ctrl+C during a call the device does not
// answer ends the command at once; a Brivane follower notices a restarted device; a P2P
// entry of the device file finds its relay without the shell's variables; a playback ends
// with its recording.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorv::host::cli::ProgramResult;
using qorv::host::cli::runProgram;
using qorv::test::ChildProcess;
using namespace std::chrono_literals;

// One device of each family, a relay and a control channel, all on free ports.
constexpr const char* kSite = R"({
  "name": "faults", "discoveryPort": 0, "controlPort": 0, "relayPort": 0,
  "devices": [
    {"name": "nvr", "family": "brivane", "port": 0, "serial": "FLT-NVR-1",
     "users": [{"name": "admin", "password": "brv-pass"}], "analogChannels": 2,
     "searchReadyMs": 10,
     "recordings": [{"name": "clip.rec", "channel": 1, "start": -600, "duration": 3,
      "type": "motion"}]},
    {"name": "cnvr", "family": "calmoth", "port": 0, "serial": "FLT-CLM-1",
     "users": [{"name": "admin", "password": "clm-pass"}], "analogChannels": 2,
     "searchReadyMs": 10,
     "recordings": [{"name": "clip.dav", "channel": 0, "start": -600, "duration": 3,
      "type": "motion"}]}
  ]
})";

class HostAgainstFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = qorv::test::freshTestFolder("qorv-e2e-faults");
    std::ofstream(m_folder / "site.json") << kSite;
    m_simulator.emplace(
        std::vector<std::string>{QORV_DEVSIM, "--config", (m_folder / "site.json").string(),
                                 "--json", "--quiet"},
        ChildProcess::Reads::standardOutput);
    ASSERT_TRUE(m_simulator->running());
    const auto first = m_simulator->line(10s);
    ASSERT_TRUE(first) << "qorv-devsim printed no start-up line";
    m_site = json::parse(*first, nullptr, false);
    ASSERT_TRUE(m_site.is_object()) << *first;
    m_controlPort = m_site["controlPort"];
    ASSERT_GT(m_controlPort, 0);
  }

  void TearDown() override {
    if (m_simulator) {
      EXPECT_EQ(m_simulator->stop(SIGTERM, 10s), 0) << "qorv-devsim did not end cleanly on SIGTERM";
    }
    m_simulator.reset();
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  int port(const std::string& device) const {
    for (const json& d : m_site["devices"])
      if (d["name"] == device) return d["port"];
    return 0;
  }

  // A control command of the running simulator; its JSON answer.
  json control(std::vector<std::string> args) const {
    args.insert(args.begin(), QORV_DEVSIM);
    args.push_back("--control-port");
    args.push_back(std::to_string(m_controlPort));
    const ProgramResult r = runProgram({args, {}, "", 10s});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // The sequence number of the last `op` the device received (the simulator logs a request
  // as it arrives, also one it never answers); 0 before the first.
  long lastRequest(const std::string& device, const std::string& op) const {
    const json log = control({"log", "--device", device, "--op", op, "--last", "1"});
    if (!log.is_object() || log["entries"].empty()) return 0;
    return log["entries"].back()["seq"];
  }

  // Waits until the device receives an `op` after the one numbered `after`; its number, or
  // 0 when none comes.
  long receives(const std::string& device, const std::string& op, long after) const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until)
      if (const long seq = lastRequest(device, op); seq > after) return seq;
    return 0;
  }

  // The plug-in and connection options of a device of the site.
  std::vector<std::string> deviceArgs(const std::string& device) const {
    const bool brivane = device == "nvr";
    return {"-p",         brivane ? "brivane" : "calmoth",  "--port", std::to_string(port(device)),
            "--password", brivane ? "brv-pass" : "clm-pass"};
  }

  fs::path m_folder;
  std::optional<ChildProcess> m_simulator;
  json m_site;
  int m_controlPort = 0;
};

// qorv-host in the background, its stderr read.
ChildProcess startHost(std::vector<std::string> args) {
  args.insert(args.begin(), QORV_HOST);
  return ChildProcess(std::move(args), ChildProcess::Reads::standardError);
}

// The lines qorv-host wrote itself (the plug-ins add their own diagnostics).
std::vector<std::string> toolLines(ChildProcess& process) {
  std::vector<std::string> lines;
  while (auto line = process.line(2s))
    if (line->rfind("qorv-host: ", 0) == 0) lines.push_back(*line);
  return lines;
}

// Ctrl+C while the device leaves a call unanswered (a login, a search, a channel's live view
// that opens): the command ends with 130 at once, not when the plug-in gives up. The
// product's bound is a fraction of a second; the test allows a few seconds on a loaded
// machine, far less than the plug-in would wait.
TEST_F(HostAgainstFaults, CtrlCEndsACallTheDeviceLeavesUnanswered) {
  // Brivane waits this long for an answer: a call it leaves unanswered outlasts the test.
  // The hosts started here inherit it; the tests after this one do not.
  struct Variable {
    Variable() { ::setenv("QORV_BRN_RECV_TIMEOUT_MS", "60000", 1); }
    ~Variable() { ::unsetenv("QORV_BRN_RECV_TIMEOUT_MS"); }
  } receiveTimeout;
  struct Case {
    std::string device;
    std::string op;
    std::vector<std::string> fault;
    std::vector<std::string> command;
    std::string line;
    // Inside the call: the device logged the request it leaves unanswered, or (a late
    // answer is logged only when it goes) the tool said what it waits for.
    std::string said;
  };
  const Case cases[] = {
      {"nvr",
       "login",
       {"--silent"},
       {"login"},
       "qorv-host: interrupted; Qorv_LoginDevice had not returned and was not waited for",
       ""},
      {"cnvr",
       "login",
       {"--silent"},
       {"login"},
       "qorv-host: interrupted; Qorv_LoginDevice had not returned and was not waited for",
       ""},
      {"nvr",
       "find.open",
       {"--delay", "30000"},
       {"search", "--from", "now-1h"},
       "qorv-host: interrupted",
       "qorv-host: searching channel 0 from "},
      {"cnvr",
       "find.open",
       {"--delay", "30000"},
       {"search", "--from", "now-1h"},
       "qorv-host: interrupted",
       "qorv-host: searching channel 0 from "},
      {"nvr",
       "live.open",
       {"--silent"},
       {"channels"},
       "qorv-host: interrupted; Qorv_StartRealPlay had not returned and was not waited for",
       ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.device + " " + c.op;
    control({"clear-faults", "--device", "nvr"});
    control({"clear-faults", "--device", "cnvr"});
    std::vector<std::string> fault = {"fault", "--device", c.device, "--op", c.op, "--times", "-1"};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(control(fault)["ok"], true) << what;
    const long before = lastRequest(c.device, c.op);
    std::vector<std::string> args = c.command;
    const auto device = deviceArgs(c.device);
    args.insert(args.end(), device.begin(), device.end());
    ChildProcess host = startHost(args);
    ASSERT_TRUE(host.running()) << what;
    if (c.said.empty()) {
      ASSERT_TRUE(receives(c.device, c.op, before))
          << what << ": the request never reached the device";
    } else {
      ASSERT_TRUE(
          host.linesUntil([&](const std::string& line) { return line.rfind(c.said, 0) == 0; }, 20s))
          << what << ": the tool never said it was waiting\n"
          << host.seen();
    }
    EXPECT_EQ(host.stop(SIGINT, 3s), 130) << what << ": not ended with 130 within 3 s of SIGINT";
    EXPECT_EQ(toolLines(host), std::vector<std::string>{c.line}) << what << "\n" << host.seen();
  }
}

// Brivane reports no lost connection: the follower watches the device's port itself, says
// when it stops answering and when a new login restores the connection (and since when
// alarms may have been missed), and alarms come again on that login.
TEST_F(HostAgainstFaults, ABrivaneFollowerSeesTheDeviceGoAndComeBack) {
  const long before = lastRequest("nvr", "login");
  std::vector<std::string> args = {"--json", "-q", "alarms", "--follow", "--retry", "0.2"};
  const auto device = deviceArgs("nvr");
  args.insert(args.end(), device.begin(), device.end());
  args.insert(args.begin(), QORV_HOST);
  ChildProcess follower(args, ChildProcess::Reads::standardOutput);
  const long login = receives("nvr", "login", before);
  ASSERT_GT(login, 0) << "the follower never logged in";
  // Logged in and watching: a connection that opens and closes at once after the login's,
  // which stays.
  ASSERT_GT(receives("nvr", "session.close", login), 0) << "the follower never tried the port";
  // The next line the follower prints, as JSON.
  const auto next = [&follower] {
    const auto line = follower.line(20s);
    return line ? json::parse(*line, nullptr, false) : json();
  };
  ASSERT_EQ(control({"offline", "--device", "nvr"})["ok"], true);
  const json lost = next();
  EXPECT_EQ(lost.value("event", ""), "disconnect") << follower.seen();
  EXPECT_EQ(lost.value("found_by", ""), "probe");
  EXPECT_EQ(lost.value("port", 0), port("nvr"));
  EXPECT_EQ(lost.value("reason", ""), "Connection refused");
  ASSERT_EQ(control({"online", "--device", "nvr"})["ok"], true);
  const json back = next();
  EXPECT_EQ(back.value("event", ""), "reconnect") << follower.seen();
  EXPECT_EQ(back.value("alarms_missed_since", ""), lost.value("time", "?"));
  EXPECT_TRUE(back.contains("alarms_missed_until")) << back.dump();
  ASSERT_EQ(control({"alarm", "--device", "nvr", "--type", "3", "--channel", "1"})["ok"], true);
  const json alarm = next();
  EXPECT_EQ(alarm.value("event", ""), "alarm") << follower.seen();
  EXPECT_EQ(alarm.value("name", ""), "motion");
  EXPECT_EQ(alarm.value("login", 0), back.value("login", -1)) << "on the new login";
  EXPECT_EQ(follower.stop(SIGINT, 10s), 130);
}

// Without -s a playback lasts as long as its recording: a file to its end, a window until the
// device sends no more (its recordings end before it does); -s still cuts it short. Each
// says what was played and why it ended.
TEST_F(HostAgainstFaults, APlaybackEndsWithItsRecording) {
  struct Case {
    std::string device;
    std::vector<std::string> args;
    std::string endedBy;
    double played;  // seconds of video
  };
  const Case cases[] = {
      {"nvr", {"--index", "0", "--from", "now-1h"}, "recording-end", 3},
      {"cnvr", {"--index", "0", "--from", "now-1h"}, "recording-end", 3},
      {"nvr", {"--from", "now-11m", "--to", "now-8m"}, "data-stopped", 3},
      {"nvr", {"--index", "0", "--from", "now-1h", "-s", "1"}, "seconds", -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "-q", "playback"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto device = deviceArgs(c.device);
    args.insert(args.end(), device.begin(), device.end());
    args.insert(args.begin(), QORV_HOST);
    const ProgramResult r = runProgram({args, {}, "", 60s});
    const std::string what = c.device + " " + c.endedBy;
    ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc.value("ended_by", ""), c.endedBy) << what << "\n" << r.out;
    if (c.played > 0) {
      // A block or two may be lost before the view is registered on a loaded machine.
      EXPECT_NEAR(doc.value("played_seconds", 0.0), c.played, 0.5) << what;
    } else {
      EXPECT_LT(doc.value("played_seconds", 99.0), 3.0) << what << ": cut short";
    }
  }
  // In words: how much of how much, and why it stopped.
  std::vector<std::string> args = {QORV_HOST, "-q", "playback", "--index", "0", "--from", "now-1h"};
  const auto device = deviceArgs("nvr");
  args.insert(args.end(), device.begin(), device.end());
  const ProgramResult text = runProgram({args, {}, "", 60s});
  EXPECT_NE(text.out.find("played 3s of the recording's 3s: the recording ended"),
            std::string::npos)
      << text.out;
}

// A P2P entry of the device file names its relay: the login finds it without the variable
// the simulator prints for the shell.
TEST_F(HostAgainstFaults, AP2PEntryFindsItsRelayWithoutTheShellsVariables) {
  ::unsetenv("QORV_LINKPROXY_RELAY_PORT");
  const fs::path file = m_folder / "devices.yaml";
  std::ofstream(file) << "devices:\n  far:\n    plugin: calmoth\n    address: FLT-CLM-1\n"
                         "    p2p: true\n    password-file: far.pw\n    relay-address: 127.0.0.1\n"
                         "    relay-port: "
                      << m_site["relayPort"].get<int>() << "\n";
  std::ofstream(m_folder / "far.pw") << "clm-pass\n";
  const ProgramResult r = runProgram(
      {{QORV_HOST, "--json", "-q", "--devices", file.string(), "login", "-d", "far"}, {}, "", 60s});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  EXPECT_EQ(doc["device"]["channels"], 2) << r.out;
}

}  // namespace
