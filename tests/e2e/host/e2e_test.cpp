// qorv-host as a user runs it, against a qorv-devsim process on free loopback ports:
// discovery, login errors, live capture, search and download, the JSON documents, and the
// demo on its in-process site. Every program runs with a time limit; the simulator is
// stopped with SIGTERM and must end cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "qorv_media/frame_scanner.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorv::host::cli::ProgramResult;
using qorv::host::cli::runProgram;
using namespace std::chrono_literals;

// A small site: one recorder with two short recordings; users lock after three wrong
// passwords in a row.
constexpr const char* kSiteJson = R"({
  "name": "e2e",
  "discoveryPort": 0,
  "controlPort": 0,
  "devices": [
    {"name": "nvr", "family": "brivane", "port": 0, "typeCode": 20, "serial": "E2E-NVR-1",
     "users": [{"name": "admin", "password": "e2e-pass"}, {"name": "guest", "password": "guest"},
               {"name": "victim", "password": "right"}],
     "lockAfter": 3, "lockSeconds": 600,
     "analogChannels": 2, "alarmInputs": 1, "alarmOutputs": 1, "audioChannels": 1, "disks": 1,
     "searchReadyMs": 50,
     "recordings": [
       {"name": "short.rec", "channel": 1, "start": -600, "duration": 4, "type": "motion"},
       {"name": "longer.rec", "channel": 1, "start": -300, "duration": 6, "type": "timed"}
     ]},
    {"name": "cnvr", "family": "calmoth", "port": 0, "typeCode": 31, "serial": "E2E-CLM-1",
     "users": [{"name": "admin", "password": "e2e-calm"}],
     "analogChannels": 2, "audioChannels": 1, "disks": 1, "searchReadyMs": 50, "downloadPace": 0,
     "recordings": [
       {"name": "clip.dav", "channel": 0, "start": -600, "duration": 4, "type": "motion"}
     ]}
  ],
  "relayPort": 0
})";

// A loopback port nothing listens on: bound once by the system's choice, then let go.
int unusedPort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The lines qorv-host wrote on stderr itself; the plug-ins add their own diagnostics.
std::vector<std::string> toolLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(at, nl - at);
    if (line.rfind("qorv-host: ", 0) == 0) lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

using Lines = std::vector<std::string>;

// qorv-devsim running a site file, its output read line by line.
class Simulator {
 public:
  explicit Simulator(const fs::path& site)
      : m_process({QORV_DEVSIM, "--config", site.string(), "--json", "--quiet"},
                  qorv::test::ChildProcess::Reads::standardOutput) {}

  bool running() const { return m_process.running(); }
  // The next line of its output, or nothing within `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    return m_process.line(timeout);
  }
  // SIGTERM, then its exit code (-1 when it had to be killed or ended otherwise).
  int stop(std::chrono::milliseconds timeout = 5s) { return m_process.stop(SIGTERM, timeout); }

 private:
  qorv::test::ChildProcess m_process;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = qorv::test::freshTestFolder("qorv-e2e");
    std::ofstream(m_folder / "site.json") << kSiteJson;
    m_simulator.emplace(m_folder / "site.json");
    ASSERT_TRUE(m_simulator->running());
    const auto first = m_simulator->line();
    ASSERT_TRUE(first) << "qorv-devsim printed no start-up line";
    const json site = json::parse(*first, nullptr, false);
    ASSERT_TRUE(site.is_object()) << *first;
    m_discoveryPort = site["discoveryPort"];
    m_port = site["devices"][0]["port"];
    m_calmothPort = site["devices"][1]["port"];
    m_relayPort = site["relayPort"];
    ASSERT_GT(m_discoveryPort, 0);
    ASSERT_GT(m_port, 0);
    ASSERT_GT(m_calmothPort, 0);
    ASSERT_GT(m_relayPort, 0);
  }

  void TearDown() override {
    if (m_simulator) {
      EXPECT_EQ(m_simulator->stop(), 0) << "qorv-devsim did not end cleanly on SIGTERM";
    }
    m_simulator.reset();
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  // qorv-host with `args`, seeing the simulator's discovery port.
  ProgramResult host(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s,
                     const std::string& folder = "") const {
    args.insert(args.begin(), QORV_HOST);
    return runProgram({args,
                       {"QORV_LANSCAN_PORT=" + std::to_string(m_discoveryPort),
                        "QORV_LINKPROXY_RELAY_PORT=" + std::to_string(m_relayPort)},
                       folder,
                       timeout});
  }

  // A command against the recorder, logged in as admin.
  ProgramResult device(std::vector<std::string> args,
                       std::chrono::milliseconds timeout = 20s) const {
    for (const char* a : {"-p", "brivane", "--port", "", "--password", "e2e-pass"})
      args.push_back(a);
    args[args.size() - 3] = std::to_string(m_port);
    return host(std::move(args), timeout);
  }

  static json parsed(const ProgramResult& r) {
    const json doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << "stdout is not one JSON document:\n" << r.out;
    return doc;
  }

  // A command against the Calmoth recorder, directly on its port.
  ProgramResult calmoth(std::vector<std::string> args,
                        std::chrono::milliseconds timeout = 20s) const {
    for (const std::string& a :
         {std::string("-p"), std::string("calmoth"), std::string("--port"),
          std::to_string(m_calmothPort), std::string("--password"), std::string("e2e-calm")})
      args.push_back(a);
    return host(std::move(args), timeout);
  }

  // The demo of one plug-in in a folder of its own: its JSON document, and its rows by step
  // name, each of that plug-in and passing.
  json demo(const std::string& plugin, std::map<std::string, json>& steps) const {
    const fs::path folder = m_folder / "demo";
    fs::create_directories(folder);
    const ProgramResult r =
        host({"--json", "-q", "demo", "-p", plugin, "--step-seconds", "0.5"}, 60s, folder.string());
    EXPECT_FALSE(r.timedOut);
    const json doc = parsed(r);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const json& s : doc["steps"]) {
      EXPECT_EQ(s["plugin"], plugin);
      EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
      steps[s["step"]] = s;
    }
    EXPECT_EQ(steps.size(), 20u) << r.out;
    return doc;
  }

  fs::path m_folder;
  std::optional<Simulator> m_simulator;
  int m_discoveryPort = 0;
  int m_port = 0;
  int m_calmothPort = 0;
  int m_relayPort = 0;
};

TEST_F(EndToEnd, DiscoveryFindsTheRecorderOnlyWhereTheProbesGo) {
  ProgramResult r = host({"--json", "-q", "discover", "-p", "brivane", "--wait", "500"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = parsed(r);
  ASSERT_EQ(doc["devices"].size(), 1u) << r.out;
  const json& d = doc["devices"][0];
  EXPECT_EQ(d["port"], m_port);
  EXPECT_EQ(d["address"], "127.0.0.1");
  EXPECT_EQ(d["class_name"], "NVR");
  EXPECT_EQ(d["default_user"], "admin");

  // Probes to a port where nothing answers find nothing, and say so with exit code 5.
  r = runProgram({{QORV_HOST, "-q", "discover", "-p", "brivane", "--wait", "300"},
                  {"QORV_LANSCAN_PORT=" + std::to_string(unusedPort(SOCK_DGRAM))},
                  "",
                  10s});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  const Lines lines = toolLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("qorv-host: Qorv_SearchDevice: no device answered within 300 ms", 0), 0u)
      << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(EndToEnd, LoginFailuresAreOneExactLineAndExitCodeOne) {
  const std::string port = std::to_string(m_port);
  const std::string closed = std::to_string(unusedPort(SOCK_STREAM));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        host({"-q", "login", "-p", "brivane", "--port", port, "-u", "victim", "--password", "x"})
            .exitCode,
        1);

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string line;
    int hostError;  // 0: none in the JSON document
  };
  const Case cases[] = {
      {{"--port", port, "-u", "guest", "--password", "nope"},
       1,
       "Qorv_LoginDevice failed: -11301 wrong password",
       -11301},
      {{"--port", port, "-u", "nobody", "--password", "e2e-pass"},
       1,
       "Qorv_LoginDevice failed: -11302 no such user",
       -11302},
      {{"--port", port, "-u", "victim", "--password", "right"},
       1,
       "Qorv_LoginDevice failed: -11303 user locked",
       -11303},
      {{"--port", closed, "--password", "e2e-pass"},
       1,
       "Qorv_LoginDevice failed: -11307 device cannot be reached (or the P2P proxy failed)",
       -11307},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"login", "-p", "brivane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = c.line;
    const ProgramResult text = host(args);
    EXPECT_EQ(text.exitCode, c.exitCode) << what;
    EXPECT_EQ(toolLines(text.err), Lines{"qorv-host: " + c.line}) << what << "\n" << text.err;
    EXPECT_TRUE(text.out.empty()) << what << ": " << text.out;

    args.insert(args.begin(), "--json");
    const ProgramResult doc = host(args);
    const json j = parsed(doc);
    EXPECT_EQ(j["ok"], false) << what;
    EXPECT_EQ(j["exit_code"], c.exitCode) << what;
    EXPECT_EQ(j["command"], "login");
    EXPECT_EQ(j["error"]["message"], c.line) << what;
    EXPECT_EQ(j["error"]["call"], "Qorv_LoginDevice") << what;
    EXPECT_EQ(j["error"]["host_error"], c.hostError) << what;
  }

  // Bad arguments touch no device.
  const ProgramResult usage = host({"login", "-p", "brivane", "--password", "e2e-pass"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "qorv-host: --port is required (or --p2p)\n");

  const ProgramResult ok = device({"--json", "login"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  const json j = parsed(ok);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["device"]["channels"], 2);
  EXPECT_EQ(j["device"]["class_name"], "NVR");
  EXPECT_EQ(j["logout"], true);
}

// The frames in a captured file, counted by the simulator's own framing reader.
struct FileFrames {
  std::uint64_t video = 0, audio = 0, keys = 0;
  std::uint16_t width = 0;
  bool cutShort = false;  // the capture ended inside a frame
};

FileFrames countFrames(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  qorv::media::MediaScanner scanner;
  scanner.feed(bytes);
  FileFrames counted;
  while (auto frame = scanner.next()) {
    if (frame->header.kind == qorv::media::kMediaVideo) {
      ++counted.video;
      counted.width = frame->header.width;
      if (frame->header.keyFlag == qorv::media::kVideoKeyFrame) ++counted.keys;
    } else if (frame->header.kind == qorv::media::kMediaAudio) {
      ++counted.audio;
    }
  }
  counted.cutShort = scanner.pending() > 0;
  return counted;
}

TEST_F(EndToEnd, LiveCaptureWritesEveryFrameItCounts) {
  std::map<std::string, std::uint16_t> widths;
  for (const char* stream : {"main", "sub"}) {
    const fs::path file = m_folder / (std::string(stream) + ".bin");
    // Two seconds: Brivane drops blocks that come before the view is registered, so the
    // first key frame may be lost on a loaded machine; the next comes a second later.
    const ProgramResult r =
        device({"--json", "-q", "live", "--stream", stream, "--seconds", "2", "-o", file.string()});
    ASSERT_EQ(r.exitCode, 0) << stream << ": " << r.err;
    const json s = parsed(r)["stream"];
    const FileFrames counted = countFrames(file);
    EXPECT_EQ(fs::file_size(file), s["bytes"].get<std::uint64_t>()) << stream;
    EXPECT_GT(counted.video, 20u) << stream << ": two seconds of video at the device's rate";
    EXPECT_GE(counted.keys, 1u) << stream;
    // The tool counts a frame from its header on; one the capture cut short is not in
    // the file as a whole frame.
    const std::uint64_t cut = counted.cutShort ? 1 : 0;
    EXPECT_EQ(counted.video + counted.audio + cut, s["frames"].get<std::uint64_t>()) << stream;
    EXPECT_LE(s["video_frames"].get<std::uint64_t>() - counted.video, cut) << stream;
    EXPECT_LE(s["audio_frames"].get<std::uint64_t>() - counted.audio, cut) << stream;
    EXPECT_LE(s["key_frames"].get<std::uint64_t>() - counted.keys, cut) << stream;
    EXPECT_EQ(counted.width, s["width"].get<std::uint16_t>()) << stream;
    widths[stream] = counted.width;
  }
  EXPECT_GT(widths["main"], widths["sub"]) << "the main stream is the larger picture";
}

TEST_F(EndToEnd, SearchThenDownloadDeliversTheSizeTheSearchReported) {
  const ProgramResult search = device({"--json", "-q", "search", "--from", "now-1h"});
  ASSERT_EQ(search.exitCode, 0) << search.err;
  const json entries = parsed(search)["entries"];
  ASSERT_EQ(entries.size(), 2u) << search.out;
  EXPECT_EQ(entries[0]["name"], "short.rec");
  EXPECT_EQ(entries[1]["name"], "longer.rec");
  EXPECT_GT(entries[1]["bytes"].get<std::uint64_t>(), entries[0]["bytes"].get<std::uint64_t>());

  const fs::path target = m_folder / "short.raw";
  const ProgramResult download = device({"--json", "-q", "download", "--from", "now-1h", "--file",
                                         "short.rec", "-o", target.string()});
  ASSERT_EQ(download.exitCode, 0) << download.err;
  const json d = parsed(download)["downloads"][0];
  EXPECT_EQ(d["entry"]["name"], "short.rec");
  EXPECT_EQ(d["format"], "raw");
  EXPECT_EQ(d["file_bytes"], entries[0]["bytes"]);
  EXPECT_EQ(fs::file_size(target), entries[0]["bytes"].get<std::uint64_t>());
  EXPECT_GT(countFrames(target).video, 0u);

  // A name the search does not know is "nothing arrived", and no file is written.
  const ProgramResult missing = device({"-q", "download", "--from", "now-1h", "--file", "nope.rec",
                                        "-o", (m_folder / "nope.raw").string()});
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_EQ(toolLines(missing.err),
            Lines{"qorv-host: Qorv_QueryRecrodFile: no recording named 'nope.rec' in the window"});
  EXPECT_FALSE(fs::exists(m_folder / "nope.raw"));
}

// A command's standard output, or nothing when it did not end with status 0.
std::optional<std::string> shellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Calmoth converts a download to AVI when the target says so; an independent reader
// finds H.264 and 16-bit PCM, every frame of the recording, and decodes it cleanly.
TEST_F(EndToEnd, CalmothDownloadToAviIsReadByFfprobe) {
  if (!qorv::host::cli::findOnPath("ffprobe") || !qorv::host::cli::findOnPath("ffmpeg"))
    GTEST_SKIP() << "ffmpeg not installed";
  const fs::path target = m_folder / "clips" / "clip.avi";
  fs::create_directories(target.parent_path());  // the tool creates no folder
  const ProgramResult download = calmoth({"--json", "-q", "download", "--from", "now-1h", "--file",
                                          "clip.dav", "-o", target.string()});
  ASSERT_EQ(download.exitCode, 0) << download.err;
  const json d = parsed(download)["downloads"][0];
  EXPECT_EQ(d["entry"]["name"], "clip.dav");
  EXPECT_EQ(d["format"], "avi");
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), d["file_bytes"].get<std::uint64_t>());

  const std::string file = "'" + target.string() + "'";
  EXPECT_EQ(shellOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file),
            "h264\npcm_s16le\n");
  // Four seconds at 25 frames per second, from the recording's first (key) frame on.
  EXPECT_EQ(shellOutput("ffprobe -v error -select_streams v -count_frames -show_entries "
                        "stream=nb_read_frames -of csv=p=0 " +
                        file),
            "100\n");
  EXPECT_EQ(shellOutput("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
}

// Calmoth finds its stream parser under the current directory: the tool runs the plug-ins
// from the run tree, so an AVI download started from another folder is still converted,
// and a relative target lands in the folder it was typed in.
TEST_F(EndToEnd, CalmothAviDownloadFromAnotherFolderWritesTheAvi) {
  const fs::path home = m_folder / "home";
  fs::create_directories(home);
  const ProgramResult r =
      host({"--json", "-q", "download", "-p", "calmoth", "--port", std::to_string(m_calmothPort),
            "--password", "e2e-calm", "--from", "now-1h", "--file", "clip.dav", "-o", "clip.avi"},
           20s, home.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json d = parsed(r)["downloads"][0];
  EXPECT_EQ(d["format"], "avi");
  EXPECT_EQ(d["output"], (home / "clip.avi").string());
  std::ifstream file(home / "clip.avi", std::ios::binary);
  char head[12] = {};
  file.read(head, sizeof head);
  EXPECT_EQ(std::string(head, 4), "RIFF");
  EXPECT_EQ(std::string(head + 8, 4), "AVI ");
}

// A day of 10-minute files on a Brivane recorder, which returns 60 entries a query: the
// search lists all 144 once each.
TEST(EndToEndDay, BrivaneSearchListsADayOfTenMinuteFiles) {
  const fs::path folder =
      fs::temp_directory_path() / ("qorv-e2e-day-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "site.json") << R"({
    "name": "day", "discoveryPort": 0, "controlPort": 0, "relayPort": 0,
    "devices": [{"name": "nvr", "family": "brivane", "port": 0, "analogChannels": 1,
                 "users": [{"name": "admin", "password": "day"}], "searchReadyMs": 10,
                 "recordingPlan": {"hours": 24, "fileMinutes": 10}}]})";
  Simulator simulator(folder / "site.json");
  ASSERT_TRUE(simulator.running());
  const auto first = simulator.line();
  ASSERT_TRUE(first);
  const json site = json::parse(*first, nullptr, false);
  ASSERT_TRUE(site.is_object()) << *first;
  const int port = site["devices"][0]["port"];
  const ProgramResult r =
      runProgram({{QORV_HOST, "--json", "-q", "search", "-p", "brivane", "--port",
                   std::to_string(port), "--password", "day", "--from", "now-25h"},
                  {},
                  "",
                  60s});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["entries"].size(), 144u);
  std::set<std::string> names;
  for (const json& e : doc["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names.size(), 144u);
  EXPECT_EQ(doc["truncated"], false);
  EXPECT_EQ(simulator.stop(), 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// A P2P login names the device by its ID and reaches it through the relay; an ID the
// relay does not know is the unreachable-device error.
TEST_F(EndToEnd, CalmothP2PLoginGoesThroughTheRelay) {
  const ProgramResult ok = host({"--json", "-q", "login", "-p", "calmoth", "--p2p", "-a",
                                 "E2E-CLM-1", "--password", "e2e-calm"},
                                30s);
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  const json j = parsed(ok);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["device"]["channels"], 2);
  EXPECT_EQ(j["device"]["class_name"], "NVR");
  EXPECT_EQ(j["logout"], true);

  // The plug-in's own console line shows only with -v, marked as the plug-in's.
  EXPECT_EQ(ok.err.find("the port is"), std::string::npos) << ok.err;
  const ProgramResult verbose = host(
      {"-v", "-q", "login", "-p", "calmoth", "--p2p", "-a", "E2E-CLM-1", "--password", "e2e-calm"},
      30s);
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("[plug-in] the port is :"), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.out.find("the port is"), std::string::npos) << verbose.out;

  const ProgramResult unknown = host(
      {"-q", "login", "-p", "calmoth", "--p2p", "-a", "E2E-NOBODY", "--password", "e2e-calm"}, 30s);
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(toolLines(unknown.err),
            Lines{"qorv-host: Qorv_LoginDevice failed: -11307 device cannot be reached (or the P2P "
                  "proxy failed)"})
      << unknown.err;
}

// The demo with no device starts its own site: it runs in a folder of its own here, from
// where it finds the plug-ins beside the binary and writes demo-out/ into that folder.
TEST_F(EndToEnd, DemoToursBrivaneOnItsInProcessSite) {
  std::map<std::string, json> steps;
  const json doc = demo("brivane", steps);
  const fs::path folder = m_folder / "demo";
  EXPECT_EQ(doc["output_folder"], (folder / "demo-out").string());
  ASSERT_EQ(steps.size(), 20u);
  for (const char* name :
       {"load", "discovery", "login", "alarm", "live main", "live sub", "key frame", "ptz preset",
        "ptz cruise", "search", "playback", "clock", "talk", "logout", "release"})
    EXPECT_EQ(steps[name]["result"], "ok") << name << ": " << steps[name].dump();
  EXPECT_EQ(steps["login p2p"]["result"], "n/a");
  EXPECT_EQ(steps["config"]["result"], "n/a");
  EXPECT_EQ(steps["alarm"]["values"]["name"], "motion");
  EXPECT_EQ(steps["discovery"]["values"]["found"], true);
  for (const char* name : {"download raw", "download avi"}) {
    EXPECT_EQ(steps[name]["result"], "ok (raw)") << name;  // Brivane writes the raw stream
    const fs::path file = steps[name]["values"]["target"].get<std::string>();
    EXPECT_EQ(file.parent_path(), folder / "demo-out");
    EXPECT_EQ(fs::file_size(file), steps[name]["values"]["bytes"].get<std::uint64_t>());
    // The shortest recording was chosen, not one of the ten-minute files.
    EXPECT_LT(fs::file_size(file), 4u << 20) << name;
  }
  EXPECT_GT(doc["site"]["variables"]["QORV_LANSCAN_PORT"].get<int>(), 0);
}

// The default site holds Calmoth devices: every row runs and passes, P2P login and the
// AVI conversion included; only the clock is not Calmoth's.
TEST_F(EndToEnd, DemoToursCalmothOnItsInProcessSite) {
  std::map<std::string, json> steps;
  demo("calmoth", steps);
  ASSERT_EQ(steps.size(), 20u);
  for (const char* name : {"load", "discovery", "login", "login p2p", "alarm", "live main",
                           "live sub", "key frame", "ptz preset", "ptz cruise", "search",
                           "playback", "config", "io", "talk", "logout", "release"})
    EXPECT_EQ(steps[name]["result"], "ok") << name << ": " << steps[name].dump();
  EXPECT_EQ(steps["clock"]["result"], "n/a");
  EXPECT_EQ(steps["download raw"]["result"], "ok (raw)");
  EXPECT_EQ(steps["download avi"]["result"], "ok (avi)");
}

}  // namespace
