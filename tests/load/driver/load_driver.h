// What the load tests and the churn benchmark share: the plug-ins as a host drives them
// under load, figures of this process (memory, threads, descriptors), a checker that
// finds the simulator's numbered media frames again in what a host callback receives,
// and the login/stream churn loop with its samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devsim/site.h"
#include "plugin_library.h"
#include "qorv_media/frame_scanner.h"

namespace qorv::load {

// ---- The plug-ins ----------------------------------------------------------------------

struct PluginProfile {
  std::string name;     // "brivane"
  std::string library;  // file name in the run tree
  int adapterId;        // what a host passes to Qorv_InitSDK
  std::string family;   // the simulator's device family
  std::string password;
  std::uint32_t firstChannel;  // device channel of host channel 0 on the load site's device
};

const std::vector<PluginProfile>& plugins();
// Test parameters print as their name.
inline void PrintTo(const PluginProfile& plugin, std::ostream* out) { *out << plugin.name; }
const PluginProfile* findPlugin(const std::string& name);

// A site of one device named "load" of the profile's family on a free port, with
// `channels` analog channels, live streams at `livePace` and room for `sessions` logins.
std::string loadSiteJson(const PluginProfile& plugin, int channels, double livePace, int sessions);

// ---- Process figures -------------------------------------------------------------------

struct ProcessFigures {
  std::uint64_t rssBytes = 0;  // /proc/self/statm
  int threads = 0;             // /proc/self/task
  int descriptors = 0;         // /proc/self/fd
};
ProcessFigures processFigures();

// Waits up to `timeout` until threads and descriptors are down to `target`; the last
// figures either way.
ProcessFigures settleTo(const ProcessFigures& target, std::chrono::milliseconds timeout);

// Figures once threads and descriptors have not changed for a while (up to `timeout`):
// what remains when the last connection has finished closing on both sides.
ProcessFigures steadyFigures(std::chrono::milliseconds timeout);

// True when built with a sanitizer that keeps freed memory (RSS says nothing then).
bool memorySanitized();

// ---- Numbered frames -------------------------------------------------------------------

// One stream as a host callback received it: the blocks cut the framed stream at any
// point; the frames behind them must carry sequence numbers 0, 1, 2, ... (video on even,
// audio on odd numbers), and only the stream head may lie between them.
class FrameCheck {
 public:
  // Any thread; a host data callback calls it with every block.
  void feed(Long handle, const std::uint8_t* data, int size);

  struct Report {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::optional<std::uint32_t> headChannel;  // from the stream head, when it arrived
    std::uint64_t skipped = 0;                 // bytes outside frames, the head included
    std::vector<Long> handles;                 // every handle the callback was given
    std::vector<std::string> faults;           // the first few things found wrong
  };
  Report report() const;

  // The host callback; the user value is the FrameCheck.
  static int QORV_CALLBACK onStream(Long handle, int dataType, const std::uint8_t* data, int size,
                                    UserValue user);

 private:
  void fault(std::string text);  // with m_mutex held

  mutable std::mutex m_mutex;  // guards everything below
  media::MediaScanner m_scanner;
  Report m_report;
  std::uint32_t m_nextSequence = 0;
};

// ---- Churn -----------------------------------------------------------------------------

struct ChurnOptions {
  std::chrono::milliseconds duration{60000};
  std::chrono::milliseconds warmUp{5000};  // samples before this count for nothing
  std::chrono::milliseconds sampleEvery{500};
  int workers = 2;         // host threads, each with its own login at a time
  int streams = 2;         // live views per round (main and sub in turn)
  int roundsPerLogin = 2;  // rounds of start/stop within one login
  // A worker's rest after each login, so that a churn beside other work leaves it room.
  std::chrono::milliseconds pause{0};
};

struct ChurnSample {
  double seconds = 0;  // since the loop began
  ProcessFigures figures;
  std::uint64_t cycles = 0;  // logins done so far
};

struct ChurnResult {
  ProcessFigures beforeInit;  // before Qorv_InitSDK
  ProcessFigures baseline;    // after init and one warm-up cycle, nothing open
  int harnessThreads = 0;     // threads of the churn itself (workers, sampler) after that
  std::vector<ChurnSample> samples;
  ProcessFigures afterLogout;  // after the last logout, settled
  ProcessFigures afterUninit;  // after Qorv_UnInitSDK, settled
  std::uint64_t cycles = 0;
  std::uint64_t streamsOpened = 0;
  std::uint64_t failures = 0;
  std::vector<std::string> failureTexts;  // the first few

  int peakThreads() const;
  int peakDescriptors() const;
  // Median RSS over the first and the last quarter of the samples after warm-up.
  std::uint64_t rssFirstQuarter(std::chrono::milliseconds warmUp) const;
  std::uint64_t rssLastQuarter(std::chrono::milliseconds warmUp) const;
  // Logins per second in the same two quarters.
  double rateFirstQuarter(std::chrono::milliseconds warmUp) const;
  double rateLastQuarter(std::chrono::milliseconds warmUp) const;
};

// Initialises the plug-in, churns logins and live views on the site's device "load"
// for the duration, logs out, releases the plug-in. `onSample` runs on the sampling
// thread after each sample (also to trim logs that would otherwise grow).
ChurnResult runChurn(const host::PluginApi& api, const PluginProfile& plugin, devsim::Site& site,
                     const ChurnOptions& options,
                     const std::function<void(const ChurnSample&)>& onSample = {});

// Empties what grows with every request but is no part of the plug-ins: the site's request
// log and the SDK stand-ins' call traces.
void trimLogs(devsim::Site& site);

}  // namespace qorv::load
