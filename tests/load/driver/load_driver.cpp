#include "load_driver.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "brnetsdk_testing.h"
#include "cmnetsdk_testing.h"
#include "qorv_media/stream_head.h"

namespace qorv::load {

using Clock = std::chrono::steady_clock;

// ---- The plug-ins ----------------------------------------------------------------------

const std::vector<PluginProfile>& plugins() {
  static const std::vector<PluginProfile> table = {
      {"brivane", "libbrivane.so", 4, "brivane", "80417", 1},
      {"calmoth", "libcalmoth.so", 3, "calmoth", "vorlu", 0},
  };
  return table;
}

// The result points into the static table, so it stays valid and is not the caller's to free; an
// unknown name gives null.
const PluginProfile* findPlugin(const std::string& name) {
  for (const auto& p : plugins())
    if (p.name == name) return &p;
  return nullptr;
}

std::string loadSiteJson(const PluginProfile& plugin, int channels, double livePace, int sessions) {
  // The nesting of braces decides the JSON type: a list of name/value pairs becomes an object, one
  // more pair of braces around it an array. So "users" is an array holding one user object.
  const nlohmann::json device = {
      {"name", "load"},
      {"family", plugin.family},
      {"port", 0},
      {"typeCode", 31},
      {"users", {{{"name", "admin"}, {"password", plugin.password}}}},
      {"analogChannels", channels},
      {"firstAnalogChannel", plugin.firstChannel},
      {"maxSessions", sessions},
      {"livePace", livePace},
  };
  // More io threads than the default two: 64 streams share them.
  return nlohmann::json{{"name", "load"}, {"threads", 4}, {"devices", {device}}}.dump();
}

// ---- Process figures -------------------------------------------------------------------

namespace {

// Skips names with a leading dot, which covers "." and "..". A folder that cannot be opened gives
// -1, not 0. When the folder is /proc/self/fd, the descriptor opendir holds is among the entries
// counted.
int entriesIn(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (!dir) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures f;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // statm counts in pages, total size first and resident second, so size is read just to get past
  // it. 2560 resident pages of 4096 bytes make 10 MiB; if the read fails, rssBytes stays 0.
  if (statm >> size >> resident)
    f.rssBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  f.threads = entriesIn("/proc/self/task");
  f.descriptors = entriesIn("/proc/self/fd") - 1;  // the listing's own descriptor
  return f;
}

// Polls every 20 ms and reads the figures before looking at the clock, so even a zero timeout
// gives one real reading. Running out of time is not reported: the caller has to compare the
// result with its target. RSS plays no part in the wait.
ProcessFigures settleTo(const ProcessFigures& target, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const ProcessFigures f = processFigures();
    if ((f.threads <= target.threads && f.descriptors <= target.descriptors) ||
        Clock::now() >= until)
      return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A change in threads or descriptors restarts the 300 ms of quiet: one seen 150 ms in puts the
// return at 450 ms or later. RSS is left out of the comparison because it may move while nothing
// opens or closes. At the timeout the latest figures come back, steady or not.
ProcessFigures steadyFigures(std::chrono::milliseconds timeout) {
  constexpr auto kQuiet = std::chrono::milliseconds(300);
  const auto until = Clock::now() + timeout;
  ProcessFigures last = processFigures();
  auto since = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ProcessFigures f = processFigures();
    if (f.threads != last.threads || f.descriptors != last.descriptors) since = Clock::now();
    last = f;
    if (Clock::now() - since >= kQuiet || Clock::now() >= until) return last;
  }
}

// GCC announces its sanitizers by macro, Clang through __has_feature. That query sits in an #if of
// its own because a preprocessor without __has_feature could not parse it, even behind a defined()
// test in the same condition.
bool memorySanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// ---- Numbered frames -------------------------------------------------------------------

void FrameCheck::feed(Long handle, const std::uint8_t* data, int size) {
  std::lock_guard lock(m_mutex);
  if (std::find(m_report.handles.begin(), m_report.handles.end(), handle) == m_report.handles.end())
    m_report.handles.push_back(handle);
  if (!data || size <= 0) {
    fault("a block of " + std::to_string(size) + " bytes");
    return;
  }
  if (m_report.blocks == 0 && static_cast<std::size_t>(size) >= media::kStreamHeadSize) {
    if (const auto head = media::decodeStreamHead(data)) m_report.headChannel = head->channel;
  }
  ++m_report.blocks;
  m_report.bytes += static_cast<std::uint64_t>(size);
  m_scanner.feed({data, static_cast<std::size_t>(size)});
  while (auto frame = m_scanner.next()) {
    const std::uint32_t sequence = frame->header.sequence;
    if (sequence != m_nextSequence)
      fault("frame " + std::to_string(sequence) + " where " + std::to_string(m_nextSequence) +
            " was due");
    const std::uint8_t kind = (sequence % 2 == 0) ? media::kMediaVideo : media::kMediaAudio;
    if (frame->header.kind != kind)
      fault("frame " + std::to_string(sequence) + " of kind " + std::to_string(frame->header.kind));
    m_nextSequence = sequence + 1;
    ++m_report.frames;
  }
  m_report.skipped = m_scanner.skipped();
}

FrameCheck::Report FrameCheck::report() const {
  std::lock_guard lock(m_mutex);
  return m_report;
}

// Five texts are kept and later ones dropped, so a full list means five faults or more.
void FrameCheck::fault(std::string text) {
  if (m_report.faults.size() < 5) m_report.faults.push_back(std::move(text));
}

int QORV_CALLBACK FrameCheck::onStream(Long handle, int, const std::uint8_t* data, int size,
                                       UserValue user) {
  // The FrameCheck must outlive every callback that can still arrive for its view.
  reinterpret_cast<FrameCheck*>(user)->feed(handle, data, size);
  return 1;
}

// ---- Churn -----------------------------------------------------------------------------

namespace {

// A live view's landing place; lives as long as its worker, so a late block is harmless.
struct StreamSlot {
  // Atomic because the worker polls it while callbacks add to it. An atomic can be neither copied
  // nor moved, so a vector of slots is built at full size, which also keeps the addresses given to
  // the plug-in stable.
  std::atomic<std::uint64_t> blocks{0};
};

int QORV_CALLBACK countBlock(Long, int, const std::uint8_t*, int, UserValue user) {
  // Relaxed order is enough, as no other data is read on the strength of this count.
  reinterpret_cast<StreamSlot*>(user)->blocks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

class Churner {
 public:
  Churner(const host::PluginApi& api, const PluginProfile& plugin, std::uint16_t port,
          const ChurnOptions& options)
      : m_api(api), m_plugin(plugin), m_port(port), m_options(options) {}

  // One login with its rounds of live views; false after a failure.
  bool cycle(std::vector<StreamSlot>& slots) {
    LoginDeviceInfo info{};
    int error = 0;
    const Long login = m_api.LoginDevice("127.0.0.1", m_port, "admin", m_plugin.password.c_str(),
                                         &info, &error, 0);
    if (login == 0) return fail("login refused, error " + std::to_string(error));
    bool ok = true;
    for (int round = 0; round < m_options.roundsPerLogin && ok; ++round)
      ok = streamRound(login, slots);
    if (m_api.Logout(login) == 0) ok = fail("logout of " + std::to_string(login) + " refused");
    m_cycles.fetch_add(1);
    return ok;
  }

  std::uint64_t cycles() const { return m_cycles.load(); }
  std::uint64_t streamsOpened() const { return m_streams.load(); }
  std::uint64_t failures() const { return m_failures.load(); }
  std::vector<std::string> failureTexts() const {
    std::lock_guard lock(m_mutex);
    return m_texts;
  }

 private:
  bool streamRound(Long login, std::vector<StreamSlot>& slots) {
    std::vector<Long> views;
    bool ok = true;
    for (int s = 0; s < m_options.streams; ++s) {
      slots[s].blocks = 0;
      int error = 0;
      const int streamType = (s % 2 == 0) ? kStreamMain : kStreamSub1;
      const Long view = m_api.StartRealPlay(login, s, streamType, nullptr, &countBlock,
                                            reinterpret_cast<UserValue>(&slots[s]), &error);
      if (view == 0) {
        ok = fail("live view of channel " + std::to_string(s) + " refused, error " +
                  std::to_string(error));
        continue;
      }
      views.push_back(view);
      m_streams.fetch_add(1);
    }
    // Every view must deliver before it is stopped again, or the churn would test nothing.
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (int s = 0; s < static_cast<int>(views.size()); ++s)
      while (slots[s].blocks.load() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int s = 0; s < static_cast<int>(views.size()); ++s)
      if (slots[s].blocks.load() == 0)
        ok = fail("no data on live view " + std::to_string(views[s]));
    for (Long view : views)
      if (m_api.StopRealPlay(view, 0, 0) == 0)
        ok = fail("stop of " + std::to_string(view) + " refused");
    return ok;
  }

  // Returns false so that callers can record a failure and set their result in one expression. All
  // failures are counted, but only the first ten texts are kept.
  bool fail(std::string text) {
    m_failures.fetch_add(1);
    std::lock_guard lock(m_mutex);
    if (m_texts.size() < 10) m_texts.push_back(std::move(text));
    return false;
  }

  const host::PluginApi& m_api;
  const PluginProfile& m_plugin;
  const std::uint16_t m_port;
  const ChurnOptions& m_options;
  std::atomic<std::uint64_t> m_cycles{0};
  std::atomic<std::uint64_t> m_streams{0};
  std::atomic<std::uint64_t> m_failures{0};
  mutable std::mutex m_mutex;  // guards m_texts
  std::vector<std::string> m_texts;
};

// The samples from `warmUp` on, split into quarters.
std::vector<ChurnSample> counted(const std::vector<ChurnSample>& samples,
                                 std::chrono::milliseconds warmUp) {
  std::vector<ChurnSample> out;
  for (const auto& s : samples)
    if (s.seconds * 1000.0 >= static_cast<double>(warmUp.count())) out.push_back(s);
  return out;
}

std::uint64_t medianRss(std::vector<ChurnSample> part) {
  if (part.empty()) return 0;
  std::sort(part.begin(), part.end(),
            [](const auto& a, const auto& b) { return a.figures.rssBytes < b.figures.rssBytes; });
  return part[part.size() / 2].figures.rssBytes;
}

// Cycle counts are running totals, so the rate is a difference over time: 200 cycles at 10 s and
// 280 at 14 s give 20 per second.
double rate(const std::vector<ChurnSample>& part) {
  if (part.size() < 2) return 0;
  const double seconds = part.back().seconds - part.front().seconds;
  return seconds > 0 ? static_cast<double>(part.back().cycles - part.front().cycles) / seconds : 0;
}

std::vector<ChurnSample> quarter(const std::vector<ChurnSample>& samples,
                                 std::chrono::milliseconds warmUp, bool last) {
  const auto all = counted(samples, warmUp);
  // At least two samples where there are that many, because rate() needs two: 94 samples give 23,
  // 5 give 2, 1 gives 1. With three samples both quarters share the middle one.
  const std::size_t n = std::max<std::size_t>(all.size() / 4, std::min<std::size_t>(all.size(), 2));
  return last ? std::vector<ChurnSample>(all.end() - static_cast<std::ptrdiff_t>(n), all.end())
              : std::vector<ChurnSample>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// The highest sampled value; a peak between two samples goes unseen, and no samples give 0.
int ChurnResult::peakThreads() const {
  int peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.figures.threads);
  return peak;
}

int ChurnResult::peakDescriptors() const {
  int peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.figures.descriptors);
  return peak;
}

std::uint64_t ChurnResult::rssFirstQuarter(std::chrono::milliseconds warmUp) const {
  return medianRss(quarter(samples, warmUp, false));
}

std::uint64_t ChurnResult::rssLastQuarter(std::chrono::milliseconds warmUp) const {
  return medianRss(quarter(samples, warmUp, true));
}

double ChurnResult::rateFirstQuarter(std::chrono::milliseconds warmUp) const {
  return rate(quarter(samples, warmUp, false));
}

double ChurnResult::rateLastQuarter(std::chrono::milliseconds warmUp) const {
  return rate(quarter(samples, warmUp, true));
}

void trimLogs(devsim::Site& site) {
  site.log().clear();
  qorv::brn::testing::clearTrace();
  cmn::testing::clearTrace();
}

ChurnResult runChurn(const host::PluginApi& api, const PluginProfile& plugin, devsim::Site& site,
                     const ChurnOptions& options,
                     const std::function<void(const ChurnSample&)>& onSample) {
  ChurnResult result;
  // The site is already running here, so its threads and descriptors are part of this figure and
  // of those compared with it later.
  result.beforeInit = steadyFigures(std::chrono::seconds(3));
  api.InitSDK(plugin.adapterId);
  Churner churner(api, plugin, site.port("load"), options);
  {
    std::vector<StreamSlot> slots(static_cast<std::size_t>(options.streams));
    // This cycle also counts in the final cycles, streams and failures, so a failed warm-up still
    // shows in the result.
    churner.cycle(slots);  // warm-up: whatever is made once on first use
  }
  trimLogs(site);
  result.baseline = steadyFigures(std::chrono::seconds(3));

  // With two workers this is 3. The calling thread is not added because the baseline already
  // includes it.
  result.harnessThreads = options.workers + 1;
  const auto start = Clock::now();
  const auto end = start + options.duration;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < options.workers; ++w) {
    workers.emplace_back([&] {
      std::vector<StreamSlot> slots(static_cast<std::size_t>(options.streams));
      // The clock is checked between cycles only, so a cycle begun just before the end still stops
      // its views and logs out. A failed cycle does not end the loop.
      while (Clock::now() < end) {
        churner.cycle(slots);
        if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
      }
    });
  }
  // Logs are trimmed often, so that what they hold between two trims stays small beside
  // the figures; samples are taken at their own pace.
  const auto tick = std::min<Clock::duration>(options.sampleEvery, std::chrono::milliseconds(250));
  std::thread sampler([&] {
    auto nextTick = start;
    auto nextSample = start + options.sampleEvery;
    while (!done.load()) {
      nextTick += tick;
      // Sleeping until a point on a fixed schedule keeps the time spent trimming and sampling from
      // adding up as drift.
      std::this_thread::sleep_until(nextTick);
      // Checked again because the workers may have finished during the sleep, and a sample taken
      // then would show an idle process.
      if (done.load()) break;
      trimLogs(site);
      // With samples every 500 ms the tick is 250 ms, so about every second tick goes on to take a
      // sample.
      if (Clock::now() < nextSample) continue;
      nextSample += options.sampleEvery;
      ChurnSample s;
      s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      s.cycles = churner.cycles();
      s.figures = processFigures();
      result.samples.push_back(s);
      if (onSample) onSample(s);
    }
  });
  // Workers are joined before the flag is set, so sampling covers their whole run. Both kinds of
  // thread use locals of this function by reference and must have ended before it returns.
  for (auto& t : workers) t.join();
  done = true;
  sampler.join();

  trimLogs(site);
  // Taken before uninit, so that what a logout leaves behind is seen apart from what uninit
  // releases.
  result.afterLogout = settleTo(result.baseline, std::chrono::seconds(5));
  api.UnInitSDK();
  result.afterUninit = settleTo(result.beforeInit, std::chrono::seconds(5));
  result.cycles = churner.cycles();
  result.streamsOpened = churner.streamsOpened();
  result.failures = churner.failures();
  result.failureTexts = churner.failureTexts();
  return result;
}

}  // namespace qorv::load
