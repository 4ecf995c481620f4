// `qorv-devsim fault` offers every fault field: what its options set reaches the running
// simulator through the control channel as the fault a site file would give, and the
// simulator judges it as it judges a site file's (shown back by `status`).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qorv::test::ChildProcess;

// Runs the simulator program as child processes and checks its fault command from the outside. The
// fixture starts one simulator and reads the control port from the first line it prints. command()
// then starts a second, short-lived process that talks to that port, and faultsByDevice() uses the
// status command to see which faults the simulator holds. A test thus sees what an operator would:
// exit code, standard output and the resulting state.
struct Ran {
  int code = -1;
  std::string out;
};

Ran run(std::vector<std::string> args) {
  // The program path goes in front, so callers pass just the subcommand and its options.
  args.insert(args.begin(), "./qorv-devsim");
  ChildProcess child(std::move(args), ChildProcess::Reads::standardOutput);
  Ran r;
  while (const auto line = child.line(10s)) r.out += *line + "\n";
  // Reached when there are no more lines to read, or when none came for 10 seconds. For a command
  // that ended by itself this yields its exit code.
  r.code = child.stop(SIGTERM);
  return r;
}

class FaultCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto first = m_site.line(10s);
    ASSERT_TRUE(first) << "no start-up line";
    // With exceptions switched off, text that is no JSON gives a discarded value. That is not an
    // object, so the next assertion fails and prints the line.
    const json site = json::parse(*first, nullptr, false);
    ASSERT_TRUE(site.is_object()) << *first;
    m_control = std::to_string(site["controlPort"].get<int>());
  }
  Ran command(std::vector<std::string> args) {
    // The option goes behind the subcommand, so {"status"} becomes {"status", "--control-port",
    // port}. The list must therefore hold at least the subcommand.
    args.insert(args.begin() + 1, {"--control-port", m_control});
    return run(std::move(args));
  }
  // Starts a new status process on each call, so the map is a snapshot: call it again after a
  // further fault.
  std::map<std::string, json> faultsByDevice() {
    const Ran status = command({"status"});
    EXPECT_EQ(status.code, 0) << status.out;
    std::map<std::string, json> faults;
    const json doc = json::parse(status.out, nullptr, false);
    for (const auto& d : doc["devices"]) faults[d["name"].get<std::string>()] = d["faults"];
    return faults;
  }

  // Starts when the fixture is constructed, before SetUp reads from it. Each test has its own
  // simulator, so faults do not carry over, and free ports keep several of them from colliding.
  ChildProcess m_site{{"./qorv-devsim", "--free-ports", "--json", "--quiet"},
                      ChildProcess::Reads::standardOutput};
  std::string m_control;
};

TEST_F(FaultCommand, SetsMatchGarbageEveryAndStartFrameThroughTheControlChannel) {
  Ran r = command({"fault", "--device", "camera", "--op", "live.open", "--match",
                   R"({"channel": 2})", "--garbage-every", "3", "--times", "1"});
  ASSERT_EQ(r.code, 0) << r.out;
  r = command({"fault", "--device", "recorder", "--op", "play.byname", "--start-frame", "5"});
  ASSERT_EQ(r.code, 0) << r.out;

  auto faults = faultsByDevice();
  // Compares the whole list, so an option that was not given must not appear as a field with a
  // default value.
  EXPECT_EQ(
      faults["camera"],
      json::parse(
          R"([{"op": "live.open", "match": {"channel": 2}, "garbageEvery": 3, "times": 1}])"));
  // The two faults went to different devices, and each device shows just its own.
  EXPECT_EQ(faults["recorder"], json::parse(R"([{"op": "play.byname", "startFrame": 5}])"));
}

TEST_F(FaultCommand, TheNewOptionsAreJudgedLikeASiteFilesFields) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the refusal; empty: the command line itself is refused
  };
  // The first four are answered with exit code 1 and a JSON error on standard output. The last has
  // broken JSON as its match, which fails earlier, with nothing on standard output.
  const Case cases[] = {
      {{"--op", "live.open", "--start-frame", "5"},
       "fault refused: startFrame shapes a recording the request plays, which live.open does not "
       "make "
       "(play.byname, play.bytime, download.open do)"},
      {{"--op", "login", "--garbage-every", "2"},
       "fault refused: garbageEvery shapes a stream the request opens, which login does not make "
       "(live.open, play.byname, play.bytime, download.open do)"},
      {{"--op", "login", "--error", "1", "--match", "[1]"}, "fault: match must be an object"},
      {{"--op", "login", "--match", R"({"user": "admin"})"},
       "fault refused: the fault changes nothing"},
      {{"--op", "login", "--error", "1", "--match", "{nope"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fault", "--device", "camera"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = command(args);
    if (c.error.empty()) {
      EXPECT_NE(r.code, 0) << c.args.back();
      EXPECT_EQ(r.out, "") << c.args.back();
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.args.back();
    const std::string error = json::parse(r.out, nullptr, false).value("error", "");
    // Only the beginning has to agree, so a message may go on after the expected text.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.args.back();
  }
  // None of the refused commands left a fault behind.
  EXPECT_EQ(faultsByDevice()["camera"], json::array());
}

TEST(FaultCommandHelp, ListsAnOptionForEveryFaultField) {
  // Needs no running simulator, which is why it is a plain test outside the fixture.
  const Ran help = run({"fault", "--help"});
  ASSERT_EQ(help.code, 0);
  // Each name is searched with two spaces before and one after it. That way --garbage is not found
  // inside --garbage-every, nor --stall inside --stall-after.
  for (const char* option : {"--op", "--match", "--error", "--delay", "--drop", "--silent",
                             "--stall", "--stall-after", "--not-ready", "--bad-positions",
                             "--garbage", "--garbage-every", "--start-frame", "--times"})
    EXPECT_NE(help.out.find(std::string("  ") + option + " "), std::string::npos) << option;
}

}  // namespace
