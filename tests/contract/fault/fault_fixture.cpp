/*
 * Shared machinery for the fault tests: it loads a plug-in, puts devices in front of it and turns
 * stream kinds into exported calls. SetUp opens the library if needed, makes the test's folder,
 * starts the in-process site, publishes its relay port and only then initialises the plug-in;
 * TearDown shuts the plug-in down before the site. Callbacks land in m_recorder, and the helpers
 * judge streams by the counts and positions found there. DevsimProcess stands apart from that
 * site: it runs a site as a child process and remembers its first ports for restarts.
 */
#include "fault_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace qorv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Brivane connects with 2000 ms; its requests wait QORV_BRN_RECV_TIMEOUT_MS (1500 here).
// Calmoth's timing record gives 3000 ms for every answer, the login's included.
const PluginCase kBrivane{"Brivane", "libbrivane.so", 4,   "bnvr", "80417", false, false, 2000,
                          1500,      "download.open", true};
const PluginCase kCalmoth{"Calmoth", "libcalmoth.so", 3,    "cnvr", "vorlu", true, true, 3000,
                          3000,      "play.byname",   false};

// The device names and passwords must match kBrivane and kCalmoth. Recordings sit on channel 1 for
// bnvr, whose firstAnalogChannel is 1, and on channel 0 for cnvr; findRecording asks for host
// channel 0 in both cases.
const char* const kFaultSiteJson = R"({
  "name": "fault",
  "relayPort": 0,
  "devices": [
    {"name": "bnvr", "family": "brivane", "port": 0, "typeCode": 20, "serial": "BRV-FAULT-1",
     "users": [{"name": "admin", "password": "80417"}], "maxSessions": 64,
     "analogChannels": 2, "firstAnalogChannel": 1, "audioChannels": 1,
     "searchReadyMs": 20, "downloadPace": 4,
     "recordings": [
       {"name": "short.rec", "channel": 1, "start": -600, "duration": 2, "type": "timed"},
       {"name": "long.rec", "channel": 1, "start": -400, "duration": 120, "type": "timed"}
     ]},
    {"name": "cnvr", "family": "calmoth", "port": 0, "typeCode": 31, "serial": "CLM-FAULT-1",
     "users": [{"name": "admin", "password": "vorlu"}], "maxSessions": 64,
     "analogChannels": 2, "audioChannels": 1,
     "searchReadyMs": 20, "downloadPace": 4,
     "recordings": [
       {"name": "short.rec", "channel": 0, "start": -600, "duration": 2, "type": "timed"},
       {"name": "long.rec", "channel": 0, "start": -400, "duration": 120, "type": "timed"}
     ]}
  ]
})";

const char* kindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::live: return "live view";
    case StreamKind::playback: return "playback";
    case StreamKind::download: return "download";
  }
  return "?";
}

// ---- DevsimProcess ------------------------------------------------------------------------

DevsimProcess::DevsimProcess(fs::path folder) : m_folder(std::move(folder)) {}

DevsimProcess::~DevsimProcess() { kill(); }

// Failure to start or to report is returned as false with `error` filled, but malformed `json`
// throws from the parse.
bool DevsimProcess::start(const std::string& json, std::string& error) {
  nlohmann::json site = nlohmann::json::parse(json);
  if (!m_started.is_null()) {
    // The same ports as at the first start, so the plug-ins find the device again.
    for (auto& device : site["devices"]) device["port"] = port(device["name"]);
    if (m_started.contains("relayPort")) site["relayPort"] = m_started["relayPort"];
  }
  const fs::path file = m_folder / "devsim-site.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child opens it.
  std::ofstream(file) << site.dump();

  // emplace destroys a ChildProcess still held before it makes the new one.
  m_process.emplace(std::vector<std::string>{runPath("qorv-devsim"), "--config", file.string(),
                                             "--json", "--quiet"},
                    ChildProcess::Reads::standardOutput);
  if (!m_process->running()) {
    m_process.reset();
    error = "cannot start qorv-devsim";
    return false;
  }
  // The start-up line; a restart may wait a moment for the old ports.
  const std::string line = m_process->line(10s).value_or("");
  // With exceptions off, an empty or broken line parses to a discarded value, which is not an
  // object and so takes the failure path below.
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) {
    error = "qorv-devsim printed no start-up line: " + line;
    kill();
    return false;
  }
  // Kept from the first successful start only, and not cleared by kill(), so port() still answers
  // while the process is down.
  if (m_started.is_null()) m_started = parsed;
  return true;
}

void DevsimProcess::kill() { m_process.reset(); }

// Gives 0 before the first successful start and for an unknown device; in a restart's site file, 0
// again means any free port.
std::uint16_t DevsimProcess::port(const std::string& device) const {
  if (m_started.is_null()) return 0;
  for (const auto& d : m_started["devices"])
    if (d["name"] == device) return d["port"].get<std::uint16_t>();
  return 0;
}

// ---- FaultTest ----------------------------------------------------------------------------

namespace {
// Keyed by library file name and shared by the tests of a suite, so a plug-in is loaded once and
// initialised anew for each test.
std::map<std::string, std::unique_ptr<host::PluginLibrary>>& libraries() {
  static std::map<std::string, std::unique_ptr<host::PluginLibrary>> loaded;
  return loaded;
}
}  // namespace

void FaultTest::TearDownTestSuite() { libraries().clear(); }

const host::PluginApi& FaultTest::api() const { return libraries().at(plugin().library)->api(); }

void FaultTest::SetUp() {
  auto& library = libraries()[plugin().library];
  if (!library) {
    std::string error;
    library = host::PluginLibrary::open(runPath(plugin().library), &error);
    ASSERT_NE(library, nullptr) << error;
    ASSERT_TRUE(library->complete());
  }
  // A parameterised name holds a slash, which would make a nested path: "FullDiskDownload/Brivane"
  // becomes "FullDiskDownload-Brivane".
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '-';
  // The process id keeps test programs running side by side out of each other's folders.
  m_folder = fs::temp_directory_path() / ("qorv-fault-" + std::to_string(::getpid()) + "-" + name);
  fs::create_directories(m_folder);
  std::string error;
  m_site = devsim::Site::startJson(kFaultSiteJson, error, true);
  ASSERT_NE(m_site, nullptr) << error;
  ::setenv("QORV_LINKPROXY_RELAY_PORT", std::to_string(m_site->relayPort()).c_str(), 1);
  // Comes after the setenv, so the relay port is in the environment when InitSDK runs.
  initPlugin();
}

void FaultTest::TearDown() {
  // The plug-in was given pointers into m_recorder, so it is shut down while the recorder and the
  // site still exist.
  api().UnInitSDK();
  m_site.reset();
  std::error_code ignored;
  fs::remove_all(m_folder, ignored);
}

void FaultTest::initPlugin() {
  ASSERT_TRUE(api().InitSDK(plugin().adapterId));
  api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&CallbackRecorder::onMessage),
                           m_recorder.user());
  api().SetMessageCallback(kNotifyDisconnect,
                           reinterpret_cast<void*>(&CallbackRecorder::onDisconnect),
                           m_recorder.user());
}

Long FaultTest::login(std::uint16_t port, int* error) {
  LoginDeviceInfo info{};
  int scratch = 0;
  return api().LoginDevice("127.0.0.1", port ? port : sitePort(), "admin", plugin().password, &info,
                           error ? error : &scratch, 0);
}

// Tries at least once and checks the deadline only after a failed login, so it can overrun by one
// attempt: with 10 s allowed and a silent Brivane device (2000 ms), it may return after about 12
// s.
Long FaultTest::loginWhenBack(std::uint16_t port, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    if (const Long h = login(port)) return h;
    if (Clock::now() > until) return 0;
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<RecordFileInfo> FaultTest::findRecording(Long loginHandle, const std::string& name) {
  RecordQueryCondition c{};
  c.loginHandle = loginHandle;
  c.channel = 0;
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  c.startTime = now - 3600;
  c.endTime = now + 3600;
  c.maxCount = 20;
  // Counted before the query starts, so a search that finishes at once is still seen as the new
  // one.
  const std::size_t before = m_recorder.searches().size();
  // The previous search's thread may still be on its way out.
  int started = -1;
  // Up to 300 tries 10 ms apart, about 3 s of waiting between them.
  for (int i = 0; i < 300 && started != 0; ++i) {
    started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
    if (started != 0) std::this_thread::sleep_for(10ms);
  }
  if (started != 0 || !m_recorder.waitForSearches(before + 1, 10s)) return std::nullopt;
  const SearchResult result = m_recorder.searches().back();
  for (const auto& e : result.entries)
    if (name == e.fileName) return e;
  return std::nullopt;
}

// A recording kind without an entry returns 0 without calling the plug-in.
Long FaultTest::open(StreamKind kind, Long loginHandle, const RecordFileInfo* entry,
                     const std::string& target) {
  const UserValue user = m_recorder.user();
  switch (kind) {
    case StreamKind::live: {
      int error = 0;
      return api().StartRealPlay(loginHandle, 0, 0, nullptr, &CallbackRecorder::onStream, user,
                                 &error);
    }
    case StreamKind::playback:
      return entry
                 ? api().PlaybackByRecordFile(loginHandle, 0, entry, &CallbackRecorder::onProgress,
                                              &CallbackRecorder::onStream, user)
                 : 0;
    case StreamKind::download:
      return entry ? api().DownLoadByRecordFile(loginHandle, 0, entry, target.c_str(),
                                                &CallbackRecorder::onProgress, user)
                   : 0;
  }
  return 0;
}

bool FaultTest::stop(StreamKind kind, Long handle) {
  switch (kind) {
    case StreamKind::live: return api().StopRealPlay(handle, 0, 0) != 0;
    case StreamKind::playback: return api().StopPlayback(handle, 0, 0);
    case StreamKind::download: return api().StopDownLoad(handle, 0, 0);
  }
  return false;
}

// A download has no data callback, so its progress reports are counted instead of blocks.
std::size_t FaultTest::activity(StreamKind kind, Long handle) const {
  return kind == StreamKind::download ? m_recorder.progress(handle).size()
                                      : m_recorder.stream(handle).blocks;
}

bool FaultTest::downloadDone(Long handle) const {
  const auto p = m_recorder.progress(handle);
  if (p.empty()) return false;
  // Only the last report counts. For Calmoth 50 of 100 is unfinished and 100 of 100 is done, while
  // -1 marks a stall; for Brivane that same -1 is the completion.
  return plugin().completesAtTotal ? p.back().position == p.back().total : p.back().position == -1;
}

bool FaultTest::staysQuiet(const std::vector<std::pair<StreamKind, Long>>& handles,
                           std::chrono::milliseconds quiet) const {
  // Callbacks that arrived before this snapshot are allowed; one more during the sleep changes a
  // count and fails the check.
  std::vector<std::size_t> before;
  for (const auto& [kind, h] : handles) before.push_back(activity(kind, h));
  std::this_thread::sleep_for(quiet);
  for (std::size_t i = 0; i < handles.size(); ++i)
    if (activity(handles[i].first, handles[i].second) != before[i]) return false;
  return true;
}

// A failed ASSERT here leaves only this helper, and the calling test goes on.
void FaultTest::expectFreshLiveView(std::uint16_t port) {
  const Long h = loginWhenBack(port, 10s);
  ASSERT_NE(h, 0) << "no fresh login";
  const Long live = open(StreamKind::live, h);
  ASSERT_NE(live, 0) << "no fresh live view";
  // The recorder may already hold blocks under a reused handle number, so the wait is for five
  // more: with 12 recorded, it waits for 17.
  EXPECT_TRUE(m_recorder.waitForBlocks(live, m_recorder.stream(live).blocks + 5, 10s));
  EXPECT_TRUE(stop(StreamKind::live, live));
  EXPECT_TRUE(staysQuiet({{StreamKind::live, live}}));
  EXPECT_NE(api().Logout(h), 0);
}

}  // namespace qorv::test
