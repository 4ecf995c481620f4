// Both plug-ins, loaded like a host and driven only through their exports, against
// devices that misbehave: an in-process site whose faults tests set, or a qorv-devsim
// process that tests kill and start again on the same ports. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "callback_recorder.h"
#include "debug_capture.h"
#include "devsim/site.h"
#include "plugin_library.h"
#include "tests/support/child_process.h"

namespace qorv::test {

// What differs between the plug-ins for these scenarios.
struct PluginCase {
  const char* name;     // test name part
  const char* library;  // in the run tree
  int adapterId;
  const char* device;  // the site's device of the plug-in's family
  const char* password;
  bool reportsDisconnect;  // Calmoth calls the host's disconnect callback
  bool completesAtTotal;   // Calmoth: position == total; Brivane: one -1 after the percentages
  int loginWaitMs;         // how long a login waits for a silent device (the plug-in's timings)
  int answerWaitMs;        // how long any other request waits (the suite's settings for Brivane)
  const char* downloadOp;  // the device op a download of a recording begins with
  // After a live-view stop the device did not answer, data still reaches the host
  // (Calmoth clears the data callback before it asks the device).
  bool failedStopKeepsDelivering;
};

// Test names print the plug-in's name, not the record's bytes.
inline void PrintTo(const PluginCase& plugin, std::ostream* out) { *out << plugin.name; }

extern const PluginCase kBrivane;
extern const PluginCase kCalmoth;

// One Brivane and one Calmoth recorder, each with a short and a long recording on
// host channel 0 and a P2P relay. Downloads run at 4 times real time.
extern const char* const kFaultSiteJson;

enum class StreamKind { live, playback, download };
const char* kindName(StreamKind kind);

// qorv-devsim running a site file; stopped with SIGKILL, started again on the ports it
// had. The ports come from its start-up line.
class DevsimProcess {
 public:
  explicit DevsimProcess(std::filesystem::path folder);
  ~DevsimProcess();
  DevsimProcess(const DevsimProcess&) = delete;
  DevsimProcess& operator=(const DevsimProcess&) = delete;

  // Starts the site `json`; the first start picks free ports, later ones reuse them.
  bool start(const std::string& json, std::string& error);
  void kill();
  bool running() const { return m_process && m_process->running(); }
  std::uint16_t port(const std::string& device) const;

 private:
  std::filesystem::path m_folder;
  std::optional<ChildProcess> m_process;
  nlohmann::json m_started;  // the start-up line of the first start
};

class FaultTest : public ::testing::TestWithParam<PluginCase> {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  const PluginCase& plugin() const { return GetParam(); }
  const host::PluginApi& api() const;
  devsim::Site& site() { return *m_site; }
  std::uint16_t sitePort() const { return m_site->port(plugin().device); }
  const std::filesystem::path& folder() const { return m_folder; }

  // Init and both notification callbacks, as a host starts.
  void initPlugin();

  // Logs in to 127.0.0.1:port (the site's device when 0); 0 on failure, *error set.
  Long login(std::uint16_t port = 0, int* error = nullptr);
  // Logs in again and again until it works or `within` has passed.
  Long loginWhenBack(std::uint16_t port, std::chrono::milliseconds within);

  // The recording `name` as the plug-in's search reports it on host channel 0.
  std::optional<RecordFileInfo> findRecording(Long login, const std::string& name);

  // Opens a stream of `kind` (recordings: the entry given) reported to m_recorder.
  Long open(StreamKind kind, Long login, const RecordFileInfo* entry = nullptr,
            const std::string& target = "");
  // The stop call of the kind's handle, as nonzero or zero.
  bool stop(StreamKind kind, Long handle);
  // Callbacks the host received for the handle so far.
  std::size_t activity(StreamKind kind, Long handle) const;
  bool downloadDone(Long handle) const;

  // True when nothing reaches the host for these handles during `quiet`.
  bool staysQuiet(const std::vector<std::pair<StreamKind, Long>>& handles,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const;
  // The plug-in still works: a fresh login and live view deliver data, and stop cleanly.
  void expectFreshLiveView(std::uint16_t port = 0);

  CallbackRecorder m_recorder;
  std::unique_ptr<devsim::Site> m_site;
  std::filesystem::path m_folder;
};

// Instantiates a FaultTest-derived suite for both plug-ins.
#define QORV_FOR_BOTH_PLUGINS(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Plugins, suite, ::testing::Values(kBrivane, kCalmoth), \
                           [](const auto& info) { return std::string(info.param.name); })

}  // namespace qorv::test
