// What qorv-devsim hands a host: the environment lines of a site on free ports and its
// device file with the password files beside it, used by qorv-host as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorv::host::cli::ProgramResult;
using qorv::host::cli::runProgram;
using namespace std::chrono_literals;

// qorv-devsim with `args`, its stdout read line by line, stopped with SIGTERM.
class RunningSimulator {
 public:
  explicit RunningSimulator(std::vector<std::string> args)
      : m_process(withProgram(std::move(args)), qorv::test::ChildProcess::Reads::standardOutput) {}
  ~RunningSimulator() { m_process.stop(SIGTERM); }

  // The lines up to and with the one starting with `last`; nothing when it does not come.
  std::optional<std::vector<std::string>> linesUntil(const std::string& last) {
    return m_process.linesUntil([&](const std::string& line) { return line.rfind(last, 0) == 0; },
                                10s);
  }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), QORV_DEVSIM);
    return args;
  }
  qorv::test::ChildProcess m_process;
};

class SimulatorForHosts : public ::testing::Test {
 protected:
  void SetUp() override { m_folder = qorv::test::freshTestFolder("qorv-devsim-hosts"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  // qorv-host with `args` and `env`.
  static ProgramResult host(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), QORV_HOST);
    return runProgram({args, std::move(env), "", 30s});
  }

  // The control port a started site prints, once its start-up lines are through ("" when
  // they do not come).
  static std::string controlPortOf(RunningSimulator& sim) {
    const auto lines = sim.linesUntil("Stop with Ctrl+C.");
    if (!lines) return "";
    for (const std::string& line : *lines)
      if (line.rfind("  control ", 0) == 0) return line.substr(line.rfind(':') + 1);
    return "";
  }

  fs::path m_folder;
};

TEST_F(SimulatorForHosts, FreePortsPrintTheEnvironmentAHostNeeds) {
  RunningSimulator sim({"--free-ports", "--quiet"});
  const auto lines = sim.linesUntil("Stop with Ctrl+C.");
  ASSERT_TRUE(lines) << "qorv-devsim did not finish its start-up lines";
  std::map<std::string, std::string> listed;  // service column -> port, from the listing
  std::vector<std::string> env;
  for (const std::string& line : *lines) {
    if (line.rfind("  export ", 0) == 0) env.push_back(line.substr(9));
    for (const char* service : {"discovery", "calmoth search", "P2P relay"})
      if (line.rfind(std::string("  ") + service + " ", 0) == 0)
        listed[service] = line.substr(line.rfind(':') + 1);
  }
  EXPECT_EQ(env,
            (std::vector<std::string>{"QORV_LANSCAN_PORT=" + listed["discovery"],
                                      "QORV_CMNETSDK_DISCOVERY_PORT=" + listed["calmoth search"],
                                      "QORV_LINKPROXY_RELAY_PORT=" + listed["P2P relay"]}));
  // Pasted into a host's environment, the lines lead it to the site's devices.
  for (const char* plugin : {"brivane", "calmoth"}) {
    const ProgramResult r = host({"--json", "-q", "discover", "-p", plugin, "--wait", "1000"}, env);
    ASSERT_EQ(r.exitCode, 0) << plugin << ": " << r.err;
    EXPECT_EQ(json::parse(r.out)["devices"].size(), 2u) << plugin << ": " << r.out;
  }
}

TEST_F(SimulatorForHosts, TheDeviceFileLeadsAHostToEachDeviceWithPasswordsOnlyInPrivateFiles) {
  const fs::path file = m_folder / "devices.yaml";
  RunningSimulator sim({"--free-ports", "--quiet", "--write-devices", file.string()});
  const auto lines = sim.linesUntil("Stop with Ctrl+C.");
  ASSERT_TRUE(lines) << "qorv-devsim did not finish its start-up lines";
  std::vector<std::string> env;
  for (const std::string& line : *lines)
    if (line.rfind("  export ", 0) == 0) env.push_back(line.substr(9));
  EXPECT_EQ(lines->at(lines->size() - 2),
            "Device file: " + file.string() + " (6 entries; passwords in the .pw files beside it)");

  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  for (const char* password : {"80417", "vorlu"})
    EXPECT_EQ(text.str().find(password), std::string::npos) << "a password in the device file";
  const YAML::Node devices = YAML::LoadFile(file.string())["devices"];
  ASSERT_TRUE(devices.IsMap());
  std::vector<std::string> names;
  for (const auto& item : devices) names.push_back(item.first.as<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"recorder", "camera", "calmoth-recorder",
                                             "calmoth-recorder-p2p", "calmoth-camera",
                                             "calmoth-camera-p2p"}));
  for (const auto& item : devices) {
    const std::string name = item.first.as<std::string>();
    const YAML::Node d = item.second;
    const bool p2p = d["p2p"].as<bool>();
    const fs::path passwordFile = m_folder / d["password-file"].as<std::string>();
    EXPECT_EQ(fs::status(passwordFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << passwordFile;
    std::string password;
    std::getline(std::ifstream(passwordFile), password);
    EXPECT_EQ(password, d["plugin"].as<std::string>() == "brivane" ? "80417" : "vorlu") << name;
    // A host logs in with exactly what the entry says.
    std::vector<std::string> args = {"--json",
                                     "-q",
                                     "login",
                                     "-p",
                                     d["plugin"].as<std::string>(),
                                     "-a",
                                     d["address"].as<std::string>(),
                                     "-u",
                                     d["user"].as<std::string>(),
                                     "--password",
                                     password};
    if (p2p) {
      EXPECT_FALSE(d["port"]) << name << ": a P2P entry has no port";
      args.push_back("--p2p");
    } else {
      args.insert(args.end(), {"--port", std::to_string(d["port"].as<int>())});
    }
    const ProgramResult r = host(args, env);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    // The entry alone, without the printed environment: a P2P one names its relay.
    EXPECT_EQ(d["relay-port"].IsDefined(), p2p) << name;
    const ProgramResult byName = host({"--devices", file.string(), "-q", "login", "-d", name}, {});
    EXPECT_EQ(byName.exitCode, 0) << name << ": " << byName.err;
  }
}

// The default site's recorder has 4 analog channels from 1 and 8 IP channels from 33; its
// written device file says so, and a key frame asked on a host channel reaches the device
// on that channel's own number (the IP ones included), as the simulator's log shows.
TEST_F(SimulatorForHosts, KeyFramesReachTheRecorderOnItsOwnChannelNumbers) {
  const fs::path file = m_folder / "devices.yaml";
  RunningSimulator sim({"--free-ports", "--quiet", "--write-devices", file.string()});
  const std::string controlPort = controlPortOf(sim);
  ASSERT_FALSE(controlPort.empty()) << "qorv-devsim did not finish its start-up lines";

  const YAML::Node devices = YAML::LoadFile(file.string())["devices"];
  EXPECT_EQ(devices["recorder"]["analog-channels"].as<int>(), 4);
  EXPECT_EQ(devices["recorder"]["first-analog-channel"].as<int>(), 1);
  EXPECT_EQ(devices["recorder"]["first-ip-channel"].as<int>(), 33);
  EXPECT_EQ(devices["camera"]["analog-channels"].as<int>(), 1);
  EXPECT_FALSE(devices["calmoth-recorder"]["analog-channels"]) << "Calmoth takes host channels";

  // The key frame requests the recorder received: (channel, answer status) in order.
  using Requests = std::vector<std::pair<int, int>>;
  const auto received = [&] {
    const ProgramResult r = runProgram({{QORV_DEVSIM, "log", "--control-port", controlPort,
                                         "--device", "recorder", "--op", "live.keyframe"},
                                        {},
                                        "",
                                        10s});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Requests requests;
    const json reply = json::parse(r.out);
    for (const json& e : reply["entries"])
      requests.emplace_back(e["args"]["channel"].get<int>(), e["status"].get<int>());
    return requests;
  };
  const auto keyFrame = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--json",   "-q",       "--devices", file.string(),
                                     "keyframe", "--device", "recorder"};
    args.insert(args.end(), more.begin(), more.end());
    return host(args);
  };

  const std::pair<int, int> channels[] = {{5, 34}, {2, 3}, {11, 40}};  // host, device
  for (const auto& [hostChannel, deviceChannel] : channels) {
    const ProgramResult r = keyFrame({"-c", std::to_string(hostChannel)});
    ASSERT_EQ(r.exitCode, 0) << hostChannel << ": " << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["channel"], hostChannel);
    EXPECT_EQ(doc["sent_channel"], deviceChannel) << hostChannel;
  }
  EXPECT_EQ(received(), (Requests{{34, 0}, {3, 0}, {40, 0}}));

  // Timed on the live view: asked on the IP channel's number, and the key frame came.
  const ProgramResult watched = keyFrame({"-c", "5", "--watch", "10"});
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  EXPECT_GE(json::parse(watched.out)["latency_ms"].get<double>(), 0.0);
  EXPECT_EQ(received(), (Requests{{34, 0}, {3, 0}, {40, 0}, {34, 0}}));

  // Past the device's 12 channels there is no number to send: refused before any request.
  const ProgramResult beyond =
      host({"-q", "--devices", file.string(), "keyframe", "--device", "recorder", "-c", "12"});
  EXPECT_EQ(beyond.exitCode, 2);
  EXPECT_EQ(beyond.err, "qorv-host: channel 12: the device has no such channel (12 channels: 4 "
                        "analog from 1, 8 IP from 33); no key frame asked\n");
  EXPECT_EQ(received().size(), 4u) << "a request reached the device";

  // A request the device refuses: the keyframe command fails naming the channel sent.
  const ProgramResult fault =
      runProgram({{QORV_DEVSIM, "fault", "--control-port", controlPort, "--device", "recorder",
                   "--op", "live.keyframe", "--error", "24", "--times", "1"},
                  {},
                  "",
                  10s});
  ASSERT_EQ(fault.exitCode, 0) << fault.err;
  const ProgramResult refused =
      host({"-q", "--devices", file.string(), "keyframe", "--device", "recorder", "-c", "5"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "qorv-host: Qorv_MakeKeyFrame failed: returned false (sent as channel 34)\n");
  EXPECT_EQ(received(), (Requests{{34, 0}, {3, 0}, {40, 0}, {34, 0}, {34, 24}}));
}

TEST_F(SimulatorForHosts, ADeviceFileInAMissingFolderStopsTheStart) {
  const std::string file = (m_folder / "nowhere" / "devices.yaml").string();
  const ProgramResult r =
      runProgram({{QORV_DEVSIM, "--free-ports", "--quiet", "--write-devices", file}, {}, "", 10s});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "qorv-devsim: cannot write " + file + ": no folder " +
                       (m_folder / "nowhere").string() + "\n");
  EXPECT_FALSE(fs::exists(m_folder / "nowhere"));
}

// What `qorv-devsim alarm --help` promises per family is what the host gets: each --type
// reaches qorv-host, through the family's SDK and plug-in, as the alarm named there (and a
// Calmoth recordState or report as none, the report answered by the plug-in).
TEST_F(SimulatorForHosts, EachAlarmTypeReachesTheHostAsTheHelpSays) {
  const fs::path file = m_folder / "devices.yaml";
  RunningSimulator sim({"--free-ports", "--quiet", "--write-devices", file.string()});
  const std::string controlPort = controlPortOf(sim);
  ASSERT_FALSE(controlPort.empty()) << "qorv-devsim did not finish its start-up lines";
  // A control command to the running simulator.
  const auto devsim = [&](const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {QORV_DEVSIM, command, "--control-port", controlPort});
    return runProgram({args, {}, "", 10s});
  };
  const auto received = [&](const std::string& device, const std::string& op) {
    const ProgramResult r = devsim("log", {"--device", device, "--op", op});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out, nullptr, false)["entries"].size();
  };

  struct Case {
    std::string device;
    std::vector<std::pair<std::string, std::string>> alarms;  // --type, the host's name ("": none)
  };
  const Case cases[] = {
      {"camera",
       {{"motion", "motion"},
        {"videoLoss", "video-loss"},
        {"tampering", "tampering"},
        {"input", "alarm-input"},
        {"3", "motion"}}},
      {"calmoth-camera",
       {{"recordState", ""},
        {"report", ""},
        {"motion", "motion"},
        {"videoLoss", "video-loss"},
        {"tampering", "tampering"},
        {"input", "alarm-input"},
        {"diskFull", "disk-full"},
        {"diskError", "disk-error"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (const auto& [type, name] : c.alarms)
      if (!name.empty()) expected.push_back(name);
    qorv::test::ChildProcess host(
        {QORV_HOST, "--json", "-q", "--devices", file.string(), "alarms", "--device", c.device,
         "--count", std::to_string(expected.size()), "--seconds", "60"},
        qorv::test::ChildProcess::Reads::standardOutput);
    ASSERT_TRUE(host.running());
    // The host's login has asked for the device's alarms before the first is raised.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (received(c.device, "alarm.subscribe") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(received(c.device, "alarm.subscribe"), 1u) << c.device;
    for (const auto& [type, name] : c.alarms) {
      const ProgramResult r =
          devsim("alarm", {"--device", c.device, "--type", type, "--channel", "0"});
      ASSERT_EQ(r.exitCode, 0) << c.device << " --type " << type << ": " << r.out;
    }
    std::string out;
    while (const auto line = host.line(30s)) out += *line + "\n";
    EXPECT_EQ(host.stop(SIGTERM), 0) << out;
    const json doc = json::parse(out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    std::vector<std::string> got;
    for (const json& e : doc["events"]) {
      got.push_back(e["name"]);
      EXPECT_EQ(e["active_channels"], json({0})) << c.device;
    }
    EXPECT_EQ(got, expected) << c.device;
  }
  EXPECT_EQ(received("calmoth-camera", "report.answer"), 1u)
      << "the plug-in answers the report the device asked";
}

// Nothing at a device file's or password file's name that is not a regular file is
// written into or waited on: the start ends at once, saying what is there, and writes
// none of its files.
TEST_F(SimulatorForHosts, ADeviceFileTargetThatIsNoRegularFileStopsTheStartAtOnce) {
  const fs::path file = m_folder / "devices.yaml";
  struct Case {
    std::string name;  // in the folder
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"recorder.pw", "a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"devices.yaml", "a FIFO",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"calmoth-camera.pw", "a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"camera.pw", "a symbolic link",
       [&](const fs::path& p) { fs::create_symlink(m_folder / "elsewhere", p); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    const fs::path target = m_folder / c.name;
    c.make(target);
    const ProgramResult r = runProgram(
        {{QORV_DEVSIM, "--free-ports", "--quiet", "--write-devices", file.string()}, {}, "", 10s});
    EXPECT_FALSE(r.timedOut) << c.name << ": the start waited on it";
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, "qorv-devsim: cannot write " + target.string() + ": it is " + c.what +
                         ", not a regular file; remove it or choose another name\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_folder))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.name}) << "written beside a refused target";
  }
}

// A password file that is a hard link to another file, or one of another user, is
// replaced by a new file of the simulator's own: the other file keeps its content, and
// the password lands in a file only its owner may read.
TEST_F(SimulatorForHosts, APasswordFileLinkedElsewhereIsReplacedNotWrittenThrough) {
  const fs::path file = m_folder / "devices.yaml";
  const fs::path other = m_folder / "notes.txt";
  std::ofstream(other) << "keep me\n";
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  fs::create_hard_link(other, m_folder / "recorder.pw");
  // As root, a password file someone else owns is there too (the program may write it).
  const bool root = ::geteuid() == 0;
  if (root) {
    std::ofstream(m_folder / "camera.pw") << "old\n";
    ASSERT_EQ(::chown((m_folder / "camera.pw").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((m_folder / "camera.pw").c_str(), 0644), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(other.c_str(), &before), 0);

  RunningSimulator sim({"--free-ports", "--quiet", "--write-devices", file.string()});
  ASSERT_TRUE(sim.linesUntil("Stop with Ctrl+C."))
      << "qorv-devsim did not finish its start-up lines";

  std::string kept;
  std::getline(std::ifstream(other), kept);
  EXPECT_EQ(kept, "keep me");
  for (const char* name : {"recorder.pw", "camera.pw"}) {
    const fs::path pw = m_folder / name;
    struct stat st {};
    ASSERT_EQ(::lstat(pw.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_NE(st.st_ino, before.st_ino) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    std::string password;
    std::getline(std::ifstream(pw), password);
    EXPECT_EQ(password, "80417") << name;
  }
  struct stat after {};
  ASSERT_EQ(::stat(other.c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 1u) << "the other file lost only the link";
  // No new file of the writes is left behind.
  for (const auto& entry : fs::directory_iterator(m_folder))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

}  // namespace
