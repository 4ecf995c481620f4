// The gateway as a user meets it: qorv-host serving a qorv-devsim site, read by real
// clients; what the devices were asked comes from the simulator's request log, what the
// gateway did from its JSON lines.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace qorv::test::gateway {

namespace fs = std::filesystem;
using nlohmann::json;
using qorv::host::cli::ProgramResult;
using qorv::host::cli::runProgram;
using namespace std::chrono_literals;

// One camera of each family; the simulator's fixture is 640x360 (main), 320x180 (sub).
inline constexpr const char* kSiteJson = R"({
  "name": "gateway", "discoveryPort": 0, "controlPort": 0, "relayPort": 0,
  "devices": [
    {"name": "bcam", "family": "brivane", "port": 0, "typeCode": 31, "serial": "GW-B-1",
     "users": [{"name": "admin", "password": "b-pass"}], "analogChannels": 1,
     "audioChannels": 1, "recordingPlan": {"hours": 1, "fileMinutes": 10, "types": ["timed"]}},
    {"name": "ccam", "family": "calmoth", "port": 0, "typeCode": 20, "serial": "GW-C-1",
     "users": [{"name": "admin", "password": "c-pass"}], "analogChannels": 1,
     "audioChannels": 1, "recordingPlan": {"hours": 1, "fileMinutes": 10, "types": ["timed"]}}
  ]
})";

// A program running in the background, one of its outputs read line by line.
class Background {
 public:
  Background(std::vector<std::string> args, ChildProcess::Reads reads)
      : m_process(std::move(args), reads) {}

  // Reads until a line holds `text` (the line returned) or `timeout`.
  std::optional<std::string> waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto lines = m_process.linesUntil(
        [&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
    if (!lines) return std::nullopt;
    return lines->back();
  }

  // The JSON lines read so far (other lines skipped).
  const std::vector<json>& events() const { return m_events; }

  // The first JSON line from the `from`-th on whose fields include every field of
  // `fields`, reading more lines until `timeout` (0: only those already written); its
  // index in events().
  std::optional<std::size_t> waitEvent(const json& fields, std::chrono::milliseconds timeout,
                                       std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      while (i >= m_events.size()) {
        // With no time left, still the lines already written.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       until - std::chrono::steady_clock::now()),
                                   0ms);
        const auto line = m_process.line(left);
        if (!line) return std::nullopt;
        json parsed = json::parse(*line, nullptr, false);
        if (parsed.is_object()) m_events.push_back(std::move(parsed));
      }
      if (matches(m_events[i], fields)) return i;
    }
  }

  static bool matches(const json& event, const json& fields) {
    for (const auto& [key, value] : fields.items())
      if (!event.contains(key) || event[key] != value) return false;
    return true;
  }

  // Sends `signal` and waits for the exit code (-1: killed after `timeout` or no exit).
  int stop(int signal, std::chrono::milliseconds timeout = 20s) {
    return m_process.stop(signal, timeout);
  }
  void signal(int number) const { ::kill(m_process.pid(), number); }

  bool running() const { return m_process.running(); }
  const std::string& seen() const { return m_process.seen(); }
  // Everything left to read until the program's output ends (after it stopped).
  void drain() {
    while (auto line = m_process.line(2s)) {
      json parsed = json::parse(*line, nullptr, false);
      if (parsed.is_object()) m_events.push_back(std::move(parsed));
    }
  }

 private:
  ChildProcess m_process;
  std::vector<json> m_events;
};

inline ProgramResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
  return runProgram({std::move(argv), {}, "", timeout});
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = qorv::test::freshTestFolder("qorv-gateway");
    std::ofstream(m_folder / "site.json") << kSiteJson;
    // The simulator prints its site as one JSON line on stdout; read it from a file.
    m_simulator.emplace(
        std::vector<std::string>{"/bin/sh", "-c",
                                 std::string("exec \"") + QORV_DEVSIM + "\" --config \"" +
                                     (m_folder / "site.json").string() + "\" --json --quiet >\"" +
                                     (m_folder / "site.out").string() + "\""},
        ChildProcess::Reads::standardError);
    for (int i = 0; i < 200 && m_site.is_null(); ++i) {
      std::ifstream in(m_folder / "site.out");
      std::string line;
      if (std::getline(in, line) && !line.empty()) m_site = json::parse(line, nullptr, false);
      if (m_site.is_null() || m_site.is_discarded()) {
        m_site = nullptr;
        std::this_thread::sleep_for(25ms);
      }
    }
    ASSERT_TRUE(m_site.is_object()) << "qorv-devsim printed no site";
    writeDevices({{"bcam", "brivane", "password-env: GW_B_PASS"},
                  {"ccam", "calmoth", "password-env: GW_C_PASS"}});
  }

  void TearDown() override {
    m_serve.reset();
    if (m_simulator) {
      EXPECT_EQ(m_simulator->stop(SIGTERM), 0);
    }
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  struct Entry {
    std::string name;  // a device of the site
    std::string plugin;
    std::string password;  // the device file's password key and value
  };
  int devicePort(const std::string& name) const {
    for (const json& d : m_site["devices"])
      if (d["name"] == name) return d["port"].get<int>();
    return 0;
  }
  // The device file, replaced (a rename, so that a reader never sees half of it).
  void writeDevices(const std::vector<Entry>& entries) {
    const fs::path temporary = m_folder / "devices.yaml.new";
    {
      std::ofstream out(temporary);
      out << "devices:\n";
      for (const Entry& e : entries)
        out << "  " << e.name << ": {plugin: " << e.plugin << ", port: " << devicePort(e.name)
            << ", " << e.password << "}\n";
    }
    fs::rename(temporary, m_folder / "devices.yaml");
  }

  // qorv-host --json serve on a free port for the devices of the device file; waits for
  // the `serving` line and for the mounts of `mounted` (default: both devices').
  int serve(const std::vector<std::string>& extra = {},
            const std::vector<std::string>& mounted = {"/brivane/bcam/0/sub",
                                                       "/calmoth/ccam/0/sub"}) {
    std::vector<std::string> args = {"/usr/bin/env",
                                     "GW_B_PASS=b-pass",
                                     "GW_C_PASS=c-pass",
                                     QORV_HOST,
                                     "--json",
                                     "--devices",
                                     (m_folder / "devices.yaml").string(),
                                     "serve",
                                     "--rtsp-port",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_serve.emplace(args, ChildProcess::Reads::standardOutput);
    const auto serving = m_serve->waitEvent({{"event", "serving"}}, 20s);
    EXPECT_TRUE(serving) << m_serve->seen();
    if (!serving) return 0;
    m_port = m_serve->events()[*serving]["port"].get<int>();
    for (const std::string& mount : mounted)
      EXPECT_TRUE(m_serve->waitEvent({{"event", "mounted"}, {"url", url(mount)}}, 20s))
          << m_serve->seen();
    return m_port;
  }

  // "rtsp://127.0.0.1:PORT/brivane/bcam/0/main" from "/brivane/bcam/0/main" (or without
  // the leading slash).
  std::string url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + (mount.front() == '/' ? "" : "/") + mount;
  }

  // ffprobe's streams of a mount: "h264 640x360", "pcm_alaw 8000".
  std::vector<std::string> probe(const std::string& mount) const {
    const ProgramResult r =
        run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
             "stream=codec_name,width,height,sample_rate", "-of", "json", url(mount)});
    std::vector<std::string> streams;
    const json doc = json::parse(r.out, nullptr, false);
    if (!doc.is_object()) return streams;
    for (const json& s : doc["streams"]) {
      std::string text = s.value("codec_name", "?");
      if (s.contains("width"))
        text += " " + std::to_string(s["width"].get<int>()) + "x" +
                std::to_string(s["height"].get<int>());
      if (s.contains("sample_rate")) text += " " + s["sample_rate"].get<std::string>();
      streams.push_back(text);
    }
    std::sort(streams.begin(), streams.end());
    return streams;
  }

  // ffprobe's error output for a mount that does not play ("404 Not Found", "503 ...").
  std::string refusal(const std::string& mount) const {
    const ProgramResult r = run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", url(mount)});
    return r.exitCode == 0 ? "played" : r.err;
  }

  ProgramResult simulator(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QORV_DEVSIM, args.front(), "--control-port",
                                     std::to_string(m_site["controlPort"].get<int>())};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return run(argv);
  }
  ProgramResult simulator(const std::string& command, const std::string& device) const {
    return simulator({command, "--device", device});
  }

  // The request log entries of `op` that `device` received.
  std::vector<json> requestsOf(const std::string& device, const std::string& op) const {
    const ProgramResult r =
        run({QORV_DEVSIM, "log", "--control-port", std::to_string(m_site["controlPort"].get<int>()),
             "--last", "10000"});
    const json doc = json::parse(r.out, nullptr, false);
    std::vector<json> found;
    if (!doc.is_object()) return found;
    for (const json& e : doc["entries"])
      if (e["device"] == device && e["op"] == op) found.push_back(e);
    return found;
  }
  int requests(const std::string& device, const std::string& op) const {
    return static_cast<int>(requestsOf(device, op).size());
  }

  fs::path m_folder;
  std::optional<Background> m_simulator;
  std::optional<Background> m_serve;
  json m_site;
  int m_port = 0;
};

using Streams = std::vector<std::string>;

// The lines of ffmpeg's error output that come from a decoder or the demuxer.
inline std::string decoderErrors(const std::string& err) {
  std::string errors;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(at, nl - at);
    if (line.rfind("[null @", 0) != 0 && line.find("Last message repeated") == std::string::npos)
      errors += line + "\n";
    at = nl + 1;
  }
  return errors;
}

}  // namespace qorv::test::gateway
