// qorv-devsim as a user runs it: start, print the site, take control commands, stop on
// SIGINT.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devsim/control.h"

namespace {

using namespace std::chrono_literals;

// Owns a started program and the read end of the pipe its output goes into. A pid of -1 means
// there is no process to signal or reap, either because none was started or because wait() has
// already collected it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  // Output that was read but not yet handed out. One read may bring several lines or only part of
  // one, so the rest waits here for the next call of line().
  std::string buffer;

  // `withStderr`: stderr goes into the same pipe as stdout. `openFiles`: the child's soft
  // limit of open files, when not 0.
  explicit Child(std::vector<std::string> args, bool withStderr = false, rlim_t openFiles = 0) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Set between fork and exec, so the limit applies to the child and not to the test process.
      // The hard limit is read first and written back unchanged, which leaves the program room to
      // raise its soft limit again.
      if (openFiles) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = openFiles;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      dup2(pipeFds[1], STDOUT_FILENO);
      if (withStderr) dup2(pipeFds[1], STDERR_FILENO);
      close(pipeFds[0]);
      // execv takes an array of mutable pointers ended by a null pointer. The pointers lead into
      // the strings of `args`, which must stay alive and unchanged until the exec.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
      // from the test process, which would otherwise run or be written a second time; wait() then
      // reports 127.
      _exit(127);
    }
    // As long as the parent held this write end open, the pipe would never report its end after
    // the child exits, and line() would sit out its whole timeout.
    close(pipeFds[1]);
    out = pipeFds[0];
  }
  // The next line of output, or nothing after the timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    // One deadline covers the whole call, so a child that prints in small pieces without a newline
    // cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are handed out before the clock or the pipe is looked at. After a read of
      // "a\nb\n" this call returns "a", and the next returns "b" without polling.
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out, chunk, sizeof chunk);
      // Zero is the end of the output and a negative count an error. Both return nothing, as a
      // timeout does, so a caller's loop over line() ends in each case; text without a closing
      // newline is not returned.
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Exit status, waiting at most `timeout`; kills a child that hangs.
  int wait(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the deadline can be checked
    // between the 10 ms sleeps.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        // SIGKILL cannot be caught or ignored, so the blocking waitpid after it returns soon and
        // leaves no zombie behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      usleep(10000);
    }
    // The system may give a reaped pid to another process. Forgetting it here keeps the destructor
    // from killing a stranger.
    pid = -1;
    // A child ended by a signal has no exit code and counts as -1, so a test that expects 0 also
    // demands a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A test that leaves early through a failed ASSERT still ends its simulator here, so no process
  // goes on holding ports.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

TEST(Program, RunsTheDefaultSiteTakesCommandsAndStopsOnSigint) {
  Child sim({"./qorv-devsim", "--free-ports", "--json"});
  // Has to be fatal: with a pid of -1, the kill() further down would signal every process this
  // user may signal.
  ASSERT_GT(sim.pid, 0);
  const auto first = sim.line();
  ASSERT_TRUE(first) << "no start-up line";
  // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
  // the is_object() check below turns into a failure showing the line.
  const auto site = nlohmann::json::parse(*first, nullptr, false);
  ASSERT_TRUE(site.is_object()) << *first;
  ASSERT_EQ(site["devices"].size(), 4u);
  EXPECT_EQ(site["devices"][0]["name"], "recorder");
  EXPECT_EQ(site["devices"][0]["users"][0], "admin");
  // With --free-ports the number is not known beforehand; the start-up line is where the test
  // learns it.
  const int control = site["controlPort"];
  ASSERT_GT(control, 0);

  // The same executable, started with a subcommand, acts as a client: it reaches the running
  // simulator through its control port, and its exit code tells whether the command was accepted.
  Child alarm({"./qorv-devsim", "alarm", "--control-port", std::to_string(control), "--device",
               "recorder", "--type", "3", "--channel", "2"});
  EXPECT_EQ(alarm.wait(), 0);
  bool logged = false;
  // Other log lines may come before the one wanted, so up to 20 are read. A silence of 2 seconds
  // ends the search early.
  for (int i = 0; i < 20 && !logged; ++i) {
    const auto l = sim.line(2s);
    if (!l) break;
    logged = l->find("recorder alarm") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "the running simulator logs what it was told";

  Child wrong({"./qorv-devsim", "alarm", "--control-port", std::to_string(control), "--device",
               "nope", "--type", "3"});
  // A device name the site does not have gives exit code 1, while the simulator keeps running for
  // the signal below.
  EXPECT_EQ(wrong.wait(), 1);

  kill(sim.pid, SIGINT);
  bool stopped = false;
  // Reads on to the end of the output instead of stopping at the match; `stopped` keeps a match
  // found before later lines.
  while (const auto l = sim.line(3s))
    stopped = stopped || l->find("stopped (SIGINT)") != std::string::npos;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sim.wait(), 0);
}

// A command run to its end: exit code and everything it printed.
struct Ran {
  // Also -1 when the command was ended by a signal or had to be killed because it hung, as
  // Child::wait() reports it.
  int code = -1;
  std::string out;
  // Output that is not one JSON document gives a discarded value rather than an exception.
  nlohmann::json json() const { return nlohmann::json::parse(out, nullptr, false); }
};

// Output is drained before the wait, and that order matters: a command that prints more than the
// pipe holds would block in its write and never exit. Reading ends at the end of the output or
// after 5 seconds without a full line.
Ran runCommand(std::vector<std::string> args, bool withStderr = false) {
  args.insert(args.begin(), "./qorv-devsim");
  Child child(std::move(args), withStderr);
  Ran r;
  while (const auto l = child.line()) r.out += *l + "\n";
  r.code = child.wait();
  return r;
}

// A running site on free ports, quiet (the default one unless `more` names another); its
// control port.
struct RunningSite {
  Child sim;
  std::string control;
  // A constructor cannot use the ASSERT macros, since they return a value-less result from the
  // test body. A failed start therefore leaves `control` empty, and each test checks for that
  // before it sends a command.
  explicit RunningSite(std::vector<std::string> more = {}) : sim(withProgram(std::move(more))) {
    const auto first = sim.line();
    if (!first) return;
    const auto site = nlohmann::json::parse(*first, nullptr, false);
    if (site.is_object()) control = std::to_string(site["controlPort"].get<int>());
  }
  Ran command(std::vector<std::string> args) {
    // The option goes right behind the subcommand: {"log", "--op", "alarm"} becomes {"log",
    // "--control-port", "<port>", "--op", "alarm"}. `args` must therefore hold at least the
    // subcommand.
    args.insert(args.begin() + 1, {"--control-port", control});
    return runCommand(std::move(args));
  }
  // Static because the constructor calls it to build the arguments for `sim`, before any member
  // exists. The fixed options come first and the caller's follow them.
  static std::vector<std::string> withProgram(std::vector<std::string> more) {
    more.insert(more.begin(), {"./qorv-devsim", "--free-ports", "--json", "--quiet"});
    return more;
  }
};

TEST(Program, LogFiltersByDeviceAndOpAndTellsWhenEachRequestCame) {
  RunningSite site;
  ASSERT_FALSE(site.control.empty());
  // The order matters to the filter cases below: one camera alarm lies between two recorder
  // alarms, so the newest alarm of all is the recorder's.
  for (const char* device : {"recorder", "camera", "recorder"})
    ASSERT_EQ(site.command({"alarm", "--device", device, "--type", "3", "--channel", "0"}).code, 0);

  Ran all = site.command({"log", "--op", "alarm"});
  ASSERT_EQ(all.code, 0) << all.out;
  const auto entries = all.json()["entries"];
  ASSERT_EQ(entries.size(), 3u) << all.out;
  const std::time_t now = std::time(nullptr);
  // Starts below zero so that a first entry at 0 seconds passes the check in the loop.
  double previous = -1;
  for (const auto& e : entries) {
    // ISO 8601 local time with milliseconds and offset, on the host's clock.
    const std::string time = e["time"];
    std::tm parts{};
    // strptime reads only as far as the seconds. The rest is checked by position: in a time such
    // as 2024-05-01T10:00:00.123+02:00 the point is at index 19, the sign at 23 and the offset's
    // colon at 26, with 29 characters in all.
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << time;
    ASSERT_EQ(time.size(), 29u) << time;
    EXPECT_EQ(time[19], '.');
    EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
    EXPECT_EQ(time[26], ':') << time;
    // Lets mktime work out daylight saving itself. The zero from the initialisation would mean
    // standard time and shift the result by an hour in summer.
    parts.tm_isdst = -1;
    // The time is read as local time and has to lie within an hour of now, so one written in UTC
    // fails on a host whose zone is further away than that.
    EXPECT_LT(std::abs(std::difftime(std::mktime(&parts), now)), 3600) << time;
    const double since = e["sinceStart"];
    // Equal values are allowed, since two requests can come within the resolution of the clock.
    EXPECT_GE(since, previous);
    previous = since;
  }

  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> expected;  // device op, in order
  };
  // Three things show here: filters combine, an op may be a pattern ("al*" finds alarm), and
  // --last 1 keeps the newest match. A known device without entries gives an empty list and exit
  // code 0, unlike the unknown name after the loop.
  const Case cases[] = {
      {{"--device", "camera"}, {"camera alarm"}},
      {{"--device", "recorder", "--op", "alarm"}, {"recorder alarm", "recorder alarm"}},
      {{"--op", "al*", "--last", "1"}, {"recorder alarm"}},
      {{"--device", "calmoth-camera"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    Ran r = site.command(args);
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<std::string> got;
    const nlohmann::json doc = r.json();
    for (const auto& e : doc["entries"])
      got.push_back(e["device"].get<std::string>() + " " + e["op"].get<std::string>());
    // Both the entries and their order must match, oldest first.
    EXPECT_EQ(got, c.expected) << c.filter[1];
  }
  Ran unknown = site.command({"log", "--device", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.json()["error"], "no device called \"nope\"");
}

TEST(Program, StatusShowsOnlineStateAndArmedFaults) {
  RunningSite site;
  ASSERT_FALSE(site.control.empty());
  // Armed with a count and left untouched, so status has to show all 2 times still to come. The
  // relay fault below is given no count, and its status entry has no "times" field.
  ASSERT_EQ(site.command({"fault", "--device", "camera", "--op", "login", "--error", "153",
                          "--times", "2"})
                .code,
            0);
  ASSERT_EQ(site.command({"offline", "--device", "calmoth-camera"}).code, 0);
  // The relay is addressed like a device here, but status lists its faults apart, under
  // "relayFaults".
  ASSERT_EQ(site.command({"fault", "--device", "relay", "--op", "relay.open", "--error", "3"}).code,
            0);

  Ran r = site.command({"status"});
  ASSERT_EQ(r.code, 0) << r.out;
  nlohmann::json doc = r.json();
  // Keyed by name, so the checks do not depend on the order in which status lists the devices.
  std::map<std::string, nlohmann::json> devices;
  for (const auto& d : doc["devices"]) devices[d["name"]] = d;
  EXPECT_EQ(devices["recorder"]["online"], true);
  EXPECT_EQ(devices["recorder"]["faults"], nlohmann::json::array());
  EXPECT_EQ(devices["calmoth-camera"]["online"], false);
  EXPECT_EQ(devices["camera"]["faults"],
            nlohmann::json::parse(R"([{"op": "login", "error": 153, "times": 2}])"));
  // Nothing logs in during this test; arming a fault over the control port does not count as a
  // session.
  EXPECT_EQ(devices["camera"]["sessions"], 0);
  EXPECT_EQ(doc["relayFaults"], nlohmann::json::parse(R"([{"op": "relay.open", "error": 3}])"));

  ASSERT_EQ(site.command({"clear-faults", "--device", "camera"}).code, 0);
  ASSERT_EQ(site.command({"online", "--device", "calmoth-camera"}).code, 0);
  // Status is a snapshot, so it is fetched anew after the two commands. The loop covers every
  // device, which also shows that none was changed by a command meant for another.
  doc = site.command({"status"}).json();
  for (const auto& d : doc["devices"]) {
    EXPECT_EQ(d["online"], true) << d["name"];
    EXPECT_EQ(d["faults"], nlohmann::json::array()) << d["name"];
  }
}

TEST(Program, RefusesFaultsAndAlarmsThatCanHaveNoEffect) {
  RunningSite site;
  ASSERT_FALSE(site.control.empty());
  struct Case {
    std::vector<std::string> args;
    // May be just the beginning of the message: the first case stops in the middle of the list of
    // ops, so that the rest of the list can change without breaking the test.
    std::string refusal;  // empty: accepted
  };
  // camera: brivane, 1 alarm input, 1 output; calmoth-camera: calmoth.
  const Case cases[] = {
      {{"fault", "--device", "camera", "--op", "ptz.command", "--error", "1"},
       "fault refused: camera (a brivane device) never receives ptz.command; it receives login, "
       "logout, alarm.subscribe, "},
      {{"fault", "--device", "calmoth-camera", "--op", "time.set", "--error", "1"},
       "fault refused: calmoth-camera (a calmoth device) never receives time.set"},
      {{"fault", "--device", "camera", "--op", "relay.open", "--error", "3"},
       "fault refused: relay.open is an op of the P2P relay: give the fault to the relay (device "
       "\"relay\")"},
      {{"fault", "--device", "relay", "--op", "login", "--error", "1"},
       "fault refused: the P2P relay never receives login; it receives relay.register, "
       "relay.state, "
       "relay.open, relay.connect"},
      {{"fault", "--device", "camera", "--op", "login", "--stall"},
       "fault refused: stall shapes a stream the request opens, which login does not make "
       "(live.open, play.byname, play.bytime, download.open do)"},
      {{"fault", "--device", "camera", "--op", "live.open", "--garbage", "media"}, ""},
      {{"fault", "--device", "camera", "--op", "download.open", "--not-ready", "2"},
       "fault refused: notReady shapes a search, which download.open does not make (find.open do)"},
      {{"fault", "--device", "camera", "--op", "login", "--error", "1", "--times", "0"},
       "fault refused: times 0 affects no request"},
      {{"fault", "--device", "camera", "--op", "login"},
       "fault refused: the fault changes nothing"},
      {{"fault", "--device", "camera", "--op", "find.open", "--not-ready", "2"}, ""},
      {{"fault", "--device", "camera", "--op", "play.byname", "--bad-positions", "200"}, ""},
      {{"fault", "--device", "camera", "--op", "find.next", "--bad-positions", "200"},
       "fault refused: badPositions shapes the progress of a recording the request plays, which "
       "find.next does not make (play.byname, play.bytime, download.open do)"},
      {{"fault", "--device", "camera", "--op", "*", "--stall"}, ""},
      {{"alarm", "--device", "camera", "--type", "0", "--input", "1"},
       "alarm refused: camera has alarm inputs 0 to 0, not input 1"},
      {{"alarm", "--device", "camera", "--type", "0", "--input", "0"}, ""},
      {{"alarm", "--device", "camera", "--type", "3", "--output", "1"},
       "alarm refused: camera has alarm outputs 0 to 0, not output 1"},
  };
  // All cases run against one site, so the accepted faults pile up in the order given. The check
  // after the loop relies on that order.
  for (const Case& c : cases) {
    const Ran r = site.command(c.args);
    std::string what;
    // Joins the arguments into a label, since a failure inside the loop would not otherwise tell
    // which case it belongs to.
    for (const std::string& a : c.args) what += a + " ";
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << what << ": " << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 1) << what;
    const std::string error = r.json().value("error", "");
    // Compares only as many characters as the case gives. An error shorter than that is taken
    // whole and fails the comparison.
    EXPECT_EQ(error.substr(0, c.refusal.size()), c.refusal) << what;
  }
  // Only what was accepted is armed.
  const nlohmann::json doc = site.command({"status"}).json();
  for (const auto& d : doc["devices"]) {
    if (d["name"] != "camera") continue;
    std::vector<std::string> ops;
    for (const auto& f : d["faults"]) ops.push_back(f["op"]);
    // Four faults were accepted, and they are listed in the order they were armed. The accepted
    // alarm leaves nothing here, because an alarm is sent and not armed.
    EXPECT_EQ(ops, (std::vector<std::string>{"live.open", "find.open", "play.byname", "*"}));
  }
  // The one fault given to the relay was refused, so its list has to be empty.
  EXPECT_EQ(doc["relayFaults"], nlohmann::json::array());
}

TEST(Program, ABadSiteFileIsNamedWithItsLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;  // after "qorv-devsim: <file>:"
  };
  // Lines and columns count from 1. In the port case the third line is `  {"name": "b", "port":
  // 70000}]}`: the value starts at column 25, so the message says 3:25 and points at the value,
  // not at its name. A text that ends too early is reported just past its last newline, as 2:1. In
  // the case with accents the object without a name opens at character 45, though each of the
  // three accented letters takes two bytes in UTF-8.
  const Case cases[] = {
      {"{\"name\": \"x\",\n \"devices\": [\n  {\"name\": \"a\",}\n ]\n}\n",
       "3:16: the site description is not valid JSON: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"{\"devices\": [\n",
       "2:1: the site description is not valid JSON: syntax error while parsing value"},
      {"{\"devices\": [\n  {\"name\": \"a\"},\n  {\"name\": \"b\", \"port\": 70000}]}",
       "3:25: devices[1]: port must be a number from 0 to 65535"},
      {"{\"devices\": [{\"name\": \"a\",\n               \"colour\": 1}]}",
       "2:26: devices[0]: unknown field \"colour\""},
      {"{\"devices\": [{\"name\": \"a\"},\n {\"name\": \"a\"}]}",
       "2:11: two devices are called \"a\""},
      // A field that is missing names its object; characters, not bytes, count.
      {"{\"name\": \"caf\u00e9 \u00e9t\u00e9\", \"devices\": [{\"users\": [{\"password\": "
       "\"x\"}]}]}",
       "1:45: devices[0].users[0]: name is required"},
      {"{\"devices\": [{\"name\": \"a\", \"alarmInputs\": 1,\n  \"alarms\": [{\"everyMs\": 100, "
       "\"input\": 1}]}]}",
       "2:14: devices[0].alarms[0]: alarm refused: a has alarm inputs 0 to 0, not input 1"},
      {"{\"devices\": [{\"name\": \"a\", \"family\": \"calmoth\",\n  \"faults\": [{\"op\": "
       "\"time.set\", \"error\": 1}]}]}",
       "2:14: devices[0].faults[0]: fault refused: a (a calmoth device) never receives time.set"},
      {"{\"devices\": [{\"name\": \"a\", \"family\": \"calmoth\", \"analogChannels\": 1,\n"
       "  \"alarms\": [{\"everyMs\": 100, \"type\": 3}]}]}",
       "2:14: devices[0].alarms[0]: alarm refused: a (a calmoth device) sends no alarm type "
       "number"},
  };
  // The pid keeps test processes that run in the same folder from overwriting each other's file.
  // The program repeats the name as it was given, so the expected message can be built from this
  // string.
  const std::string file = "qorv-devsim-bad-site-" + std::to_string(getpid()) + ".json";
  for (const Case& c : cases) {
    {
      // Opening truncates, so one name serves every case, and the block closes the stream before
      // the program reads the file.
      std::ofstream out(file);
      out << c.text;
    }
    const Ran r = runCommand({"--config", file}, /*withStderr=*/true);
    // A site description that cannot be used gives 2, while a command refused by a running site
    // gives 1.
    EXPECT_EQ(r.code, 2) << c.text;
    const std::string expected = "qorv-devsim: " + file + ":" + c.message;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << c.text;
  }
  std::remove(file.c_str());
}

// Every device listens on a port of its own: a large site needs more descriptors than a
// low soft limit gives, and the program takes what the hard limit allows.
TEST(Program, ALargeSiteStartsUnderALowSoftLimitOfOpenFiles) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // More than twice the 64 files the child is started with, so the start cannot succeed unless the
  // program raises its own soft limit.
  constexpr int kDevices = 150;
  // Leaves room for two descriptors per device, 300 in all. Below that hard limit the test could
  // fail because of the host, so it is skipped.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * kDevices)
    GTEST_SKIP() << "the hard limit of open files is too low here";
  nlohmann::json devices = nlohmann::json::array();
  // The double braces make an object with one field, {"name": "d0"}, and not an array of two
  // strings. Names have to differ, since a site with two equal names is refused.
  for (int i = 0; i < kDevices; ++i) devices.push_back({{"name", "d" + std::to_string(i)}});
  const std::string file = "qorv-devsim-large-site-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(file);
    out << nlohmann::json{{"devices", devices}}.dump();
  }
  // With stderr in the same pipe, a complaint printed instead of the start-up line becomes
  // `first`, and the is_object() check then shows it.
  Child sim({"./qorv-devsim", "--config", file, "--json", "--quiet"}, /*withStderr=*/true,
            /*openFiles=*/64);
  // Longer than the usual 5 seconds, because 150 devices have to be listening before the line is
  // printed.
  const auto first = sim.line(20s);
  // Removed before the first check that can leave the test, so a failure does not leave the file
  // behind. By now the program has read it or has failed to start.
  std::remove(file.c_str());
  ASSERT_TRUE(first) << "no start-up line";
  const auto site = nlohmann::json::parse(*first, nullptr, false);
  ASSERT_TRUE(site.is_object()) << *first;
  EXPECT_EQ(site["devices"].size(), static_cast<std::size_t>(kDevices));
  kill(sim.pid, SIGTERM);
  // SIGTERM has to end in an orderly exit with code 0, as SIGINT does in the first test.
  EXPECT_EQ(sim.wait(10s), 0);
}

TEST(Program, RefusesABadSiteFile) {
  Child sim({"./qorv-devsim", "--config", "/nonexistent/site.json"});
  // A file that cannot be opened gives the same exit code as one with bad content.
  EXPECT_EQ(sim.wait(), 2);
}

// Each family's device sends for an alarm what `alarm --help` says (the log shows what
// left the device), and an alarm that could have no effect is refused with the reason,
// exit code 1: a type the family lacks (with the right one where it is plain), a channel,
// input or output beyond the device's or beyond what the family's alarm record holds.
TEST(Program, AlarmsSendWhatTheHelpSaysAndThoseWithoutEffectAreRefused) {
  const std::string file = "qorv-devsim-alarm-site-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(file);
    // The numbers set the limits used below. The nvr has 16 + 4 = 20 channels, so channel 19 is
    // its last, and it has 6 outputs; both go beyond the 16 channels and 4 outputs a legacy record
    // holds. The cam has channels 0 and 1 only.
    out << R"({"controlPort": 0, "devices": [
      {"name": "nvr", "family": "brivane", "analogChannels": 16, "ipChannels": 4,
       "alarmInputs": 2, "alarmOutputs": 6},
      {"name": "cam", "family": "calmoth", "analogChannels": 2, "alarmInputs": 1,
       "alarmOutputs": 1}]})";
  }
  RunningSite site({"--config", file});
  // The constructor has returned, so the start-up line was read or the start failed; either way
  // the file is no longer needed.
  std::remove(file.c_str());
  ASSERT_FALSE(site.control.empty());
  struct Case {
    // The first element is always the device name, since the list is put right behind "--device".
    // The loop uses it again to filter the log.
    std::vector<std::string> args;  // after alarm --device
    std::string refusal;            // empty: accepted
    // Stays null in the refused cases, where it is never compared.
    nlohmann::json sent = nullptr;  // accepted: message, type and channels as logged
  };
  // Both lists have to stand in the order the program prints them, because refusals are compared
  // as a whole in this test.
  const std::string calmothTypes =
      "input, motion, videoLoss, tampering, diskFull, diskError, recordState, report";
  const std::string brivaneTypes = "input 0, videoLoss 2, motion 3, tampering 6";
  // In `sent`, the channel list runs up to the channel raised: channel 1 gives {0, 1}, channel 15
  // sixteen entries with only the last set, and no channel an empty array. That one is written
  // json::array() because empty braces would make null. For the calmoth device the message number
  // carries the kind, 0x2102 for motion and 0x2103 for videoLoss, and the logged type is 0.
  const Case cases[] = {
      {{"nvr", "--type", "motion", "--channel", "1"}, "", {0x4000, 3, {0, 1}}},
      {{"nvr", "--type", "6"}, "", {0x4000, 6, nlohmann::json::array()}},
      {{"nvr", "--type", "videoLoss", "--message", "legacy", "--channel", "15"},
       "",
       {0x1100, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {{"nvr", "--channel", "19", "--output", "5", "--input", "1"},
       "",
       {0x4000, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {{"nvr", "--channel", "20"}, "nvr has channels 0 to 19, not channel 20"},
      {{"nvr", "--message", "legacy", "--channel", "16"},
       "a brivane legacy alarm record holds channel slots 0 to 15, not slot 16"},
      {{"nvr", "--message", "legacy", "--output", "4"},
       "a brivane legacy alarm record holds outputs 0 to 3, not output 4"},
      {{"nvr", "--output", "6"}, "nvr has alarm outputs 0 to 5, not output 6"},
      {{"nvr", "--input", "2"}, "nvr has alarm inputs 0 to 1, not input 2"},
      {{"nvr", "--type", "1"},
       "nvr (a brivane device) has alarm types " + brivaneTypes + ", not 1"},
      {{"nvr", "--type", "diskFull"},
       "nvr (a brivane device) has no alarm type \"diskFull\"; its types are " + brivaneTypes},
      {{"nvr", "--type", "alarm-input"},
       "nvr (a brivane device) has no alarm type \"alarm-input\"; its types are " + brivaneTypes +
           "; for that one give type \"input\""},
      {{"cam", "--type", "motion", "--channel", "1"}, "", {0x2102, 0, {0, 1}}},
      {{"cam", "--type", "diskError"}, "", {0x2107, 0, nlohmann::json::array()}},
      {{"cam", "--message", "videoLoss", "--channel", "0"}, "", {0x2103, 0, {1}}},
      {{"cam", "--type", "report", "--message", "report"}, "", {8472, 0, nlohmann::json::array()}},
      {{"cam", "--type", "3", "--channel", "0"},
       "cam (a calmoth device) sends no alarm type number, only a message kind: give the kind by "
       "name (" +
           calmothTypes + "); for motion, type 3 on a brivane device, give type \"motion\""},
      {{"cam", "--type", "Video-Loss"},
       "cam (a calmoth device) has no alarm type \"Video-Loss\"; its types are " + calmothTypes +
           "; for that one give type \"videoLoss\""},
      {{"cam", "--type", "motion", "--message", "videoLoss"},
       "type motion is the message 0x2102, but the message given is 0x2103: give one of them"},
      {{"cam", "--type", "input", "--input", "0"},
       "cam (a calmoth device) sends no input number: a calmoth device's message carries the kind "
       "and "
       "a byte per channel slot only"},
      {{"cam", "--output", "0"},
       "cam (a calmoth device) sends no alarm outputs: a calmoth device's message carries the kind "
       "and "
       "a byte per channel slot only"},
      {{"cam", "--type", "motion", "--channel", "2"}, "cam has channels 0 to 1, not channel 2"},
  };
  // Counts the alarms that should have left a device, for the comparison with the whole log at the
  // end.
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"alarm", "--device"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const Ran r = site.command(args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.code, 1) << what;
      // The whole text has to match here, not just its beginning, so a hint such as the one for
      // "alarm-input" is checked to its last character.
      EXPECT_EQ(r.json().value("error", ""), "alarm refused: " + c.refusal) << what;
      continue;
    }
    ASSERT_EQ(r.code, 0) << what << ": " << r.out;
    ++accepted;
    // --last 1 fetches the entry this alarm has just made. That works because the alarms are sent
    // one at a time and each is in the log by the time its command returns.
    const nlohmann::json log =
        site.command({"log", "--device", c.args[0], "--op", "alarm", "--last", "1"}).json();
    ASSERT_EQ(log["entries"].size(), 1u) << what;
    const nlohmann::json& sent = log["entries"][0]["args"];
    // The three values are compared as one array, so a failure shows message, type and channels
    // side by side.
    EXPECT_EQ(nlohmann::json({sent["message"], sent["type"], sent["channels"]}), c.sent) << what;
  }
  // A refused alarm reached no device.
  EXPECT_EQ(site.command({"log", "--op", "alarm"}).json()["entries"].size(), accepted);
}

// The ports of one --free-ports start (listener -> port, listeners named as the notes of
// moved ports name them), the notes it printed first, and its start-up line; stopped again.
struct Started {
  // Keys are "device camera" for a device and plain names such as "relay" for a service, the
  // wording movedNote() needs to build its text.
  std::map<std::string, int> ports;
  std::vector<std::string> notes;
  nlohmann::json site;
};

Started startAndStop(std::vector<std::string> args) {
  Started s;
  Child sim(std::move(args), /*withStderr=*/true);
  // Stderr shares the pipe, so notes and start-up line arrive in the order they were printed. Each
  // line that is not a JSON object is kept as a note, and the first object ends the loop. If none
  // comes, `ports` stays empty and the callers' checks of its size fail.
  while (const auto l = sim.line()) {
    const auto doc = nlohmann::json::parse(*l, nullptr, false);
    if (!doc.is_object()) {
      s.notes.push_back(*l);
      continue;
    }
    s.site = doc;
    for (const auto& d : doc["devices"])
      s.ports["device " + d["name"].get<std::string>()] = d["port"];
    // Pairs each field of the start-up line with the name that the notes use for the same
    // listener.
    const std::pair<const char*, const char*> services[] = {
        {"discoveryPort", "discovery"},
        {"calmothDiscoveryPort", "Calmoth discovery"},
        {"relayPort", "relay"},
        {"controlPort", "control"}};
    for (const auto& [key, listener] : services) s.ports[listener] = doc[key];
    break;
  }
  kill(sim.pid, SIGTERM);
  // Waiting for the exit matters beyond the exit code: once the process is gone its listening
  // sockets are closed, and the next start can take the same ports.
  EXPECT_EQ(sim.wait(), 0);
  return s;
}

std::string movedNote(const std::string& listener, int from, int to, const std::string& portsFile) {
  return "qorv-devsim: " + listener + ": port " + std::to_string(from) + " (kept in " + portsFile +
         ") is taken now; it listens on " + std::to_string(to) + " instead";
}

// Every listener of `before` is on its port again in `after`, but `taken`. (Another
// program may take a freed port between two starts too: then the note must say so.)
void expectKept(const Started& before, const Started& after, const std::string& taken,
                const std::string& portsFile) {
  // A fatal failure leaves only this function, and the calling test goes on. With equal sizes
  // settled, at() below finds each listener as long as the names are the same.
  ASSERT_EQ(after.ports.size(), before.ports.size());
  for (const auto& [listener, port] : before.ports) {
    // An empty `taken` equals no listener's name, so then all of them are checked.
    if (listener == taken) continue;
    const int now = after.ports.at(listener);
    if (now == port) continue;
    const std::string note = movedNote(listener, port, now, portsFile);
    EXPECT_NE(std::find(after.notes.begin(), after.notes.end(), note), after.notes.end())
        << listener << " moved from " << port << " to " << now << " unannounced";
  }
}

// A restarted --free-ports site comes back on the ports it had (kept beside its device
// file), so the device file a host kept still leads to it; a port another socket took
// meanwhile moves that listener alone, and stderr says where.
TEST(Program, FreePortsComeBackOnTheNextStartAndATakenOneMovesAlone) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qorv-devsim-ports-" + std::to_string(getpid()));
  // A folder left by an earlier process with the same pid could hold a ports file, and the first
  // start would then not be a fresh one.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string deviceFile = (folder / "devices.yaml").string();
  // No option names this file: the program derives it from the device file's name, which the check
  // of "portsFile" below confirms.
  const std::string portsFile = deviceFile + ".ports";
  const std::vector<std::string> args = {"./qorv-devsim", "--free-ports",    "--json",
                                         "--quiet",       "--write-devices", deviceFile};

  const Started first = startAndStop(args);
  // Four devices and four services.
  ASSERT_EQ(first.ports.size(), 8u) << first.site.dump();
  // Nothing was kept before the first start, so there is no port to have moved and no note to
  // print.
  EXPECT_EQ(first.notes, std::vector<std::string>{});
  EXPECT_EQ(first.site["portsFile"], portsFile);
  const Started second = startAndStop(args);
  expectKept(first, second, "", portsFile);
  // The device file of the second start says the same ports.
  std::ifstream yaml(deviceFile);
  std::string text((std::istreambuf_iterator<char>(yaml)), std::istreambuf_iterator<char>());
  for (const char* device : {"recorder", "camera", "calmoth-recorder", "calmoth-camera"})
    EXPECT_NE(text.find(std::string(device) + ":\n    plugin"), std::string::npos) << text;
  for (const auto& [listener, port] : second.ports) {
    // True only for names that begin with "device ". The ports of the four services are not looked
    // for in the device file.
    if (listener.rfind("device ", 0) != 0) continue;
    EXPECT_NE(text.find("port: " + std::to_string(port) + "\n"), std::string::npos) << listener;
  }

  // Another socket holds the camera's port now.
  const int camera = second.ports.at("device camera");
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(camera));
  // Possible because startAndStop() has waited for the program to exit. Should another process
  // have taken the port meanwhile, the test stops here and shows the number.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << camera;
  ASSERT_EQ(listen(holder, 1), 0);
  const Started third = startAndStop(args);
  // The holder must stay open through the whole third start; closed earlier, it would leave the
  // camera's port free and nothing would have to move.
  close(holder);
  const int moved = third.ports.at("device camera");
  EXPECT_NE(moved, camera);
  // The move has to be announced with both the old and the new port, not merely happen.
  EXPECT_NE(std::find(third.notes.begin(), third.notes.end(),
                      movedNote("device camera", camera, moved, portsFile)),
            third.notes.end())
      << "notes: " << nlohmann::json(third.notes).dump();
  // The camera is left out because its move was just checked; every other listener must have
  // stayed, or have a note of its own.
  expectKept(second, third, "device camera", portsFile);
  // What the file keeps for the next start is where the camera is now.
  const auto kept = nlohmann::json::parse(std::ifstream(portsFile), nullptr, false);
  // The file must follow the move: if it still held the old port, the next start would go back to
  // that one, away from where the device was last reached.
  EXPECT_EQ(kept["devices"]["camera"], moved) << kept.dump();
  std::filesystem::remove_all(folder);
}

// A ports file is read without ever blocking and only when it is one this program wrote:
// anything else at its name stops the start at once, saying what is there.
TEST(Program, APortsFileThatIsNoneOfOursStopsTheStartAtOnce) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("qorv-devsim-bad-ports-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "site.ports").string();
  struct Case {
    // A function rather than a finished file, because all cases use the same name: each thing can
    // be made only after the one before it is gone.
    std::function<void()> make;
    // Everything the program prints, without the "qorv-devsim: " in front and the newline at the
    // end.
    std::string message;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The third
  // file holds a valid port but lacks the "kind" mark; the fourth has the mark, but 70000 lies
  // above 65535.
  const Case cases[] = {
      {[&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "cannot read " + file + ": it is a FIFO, not a regular file"},
      {[&] { std::filesystem::create_directory(file); },
       "cannot read " + file + ": it is a folder, not a regular file"},
      {[&] { std::ofstream(file) << R"({"devices": {"recorder": 40000}})"; },
       file + " is no ports file of qorv-devsim (no \"kind\": \"qorv-devsim ports\"); "
              "remove it to start on new ports"},
      {[&] {
         std::ofstream(file) << R"({"kind": "qorv-devsim ports", "devices": {"recorder": 70000}})";
       },
       file + " is no ports file of qorv-devsim (the port of device recorder is not a number from "
              "1 to 65535); "
              "remove it to start on new ports"},
  };
  for (const Case& c : cases) {
    // Clears a FIFO, a folder or a plain file alike, and does nothing when the name is unused, as
    // in the first case.
    std::filesystem::remove_all(file);
    c.make();
    const Ran r =
        runCommand({"--free-ports", "--quiet", "--ports-file", file}, /*withStderr=*/true);
    // A program that hung on the FIFO would be killed by Child::wait() and give -1, so this check
    // also covers the promise not to block.
    EXPECT_EQ(r.code, 1) << c.message;
    // Compared whole, so a further line, such as a start-up message after the complaint, fails the
    // test too.
    EXPECT_EQ(r.out, "qorv-devsim: " + c.message + "\n");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
