/*
 * Turns the process into a load generator that obeys the commands login, window and stop on stdin,
 * in that order. workerMain picks one Host, which logs in to the given ports and opens the live
 * views. With either host, incoming data ends up in the same shared counters: g_bytes with a slot
 * per live view, g_alarms as one sum. measureWindow does not talk to the host; it samples these
 * counters while data keeps arriving, which is why they are atomic, and derives stalls, lateness
 * and totals from them.
 */
#include "worker.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_wire.h"
#include "child_process.h"
#include "devsim/media.h"
#include "devsim/process_limits.h"
#include "plugin_library.h"

namespace qorv::bench::scale {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The account siteJson writes for each device; a change there must be made here too.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "x";
constexpr int kBrivaneAdapter = 4;

// What a device's live view brought in, and the alarms of all devices.
std::vector<std::atomic<std::uint64_t>>* g_bytes = nullptr;
std::atomic<std::uint64_t> g_alarms{0};

// Where the protocol lines go: the real stdout, while stdout itself goes to stderr so
// that nothing a library prints can mix into them.
FILE* g_answers = nullptr;

void answer(const std::string& line) {
  std::fprintf(g_answers, "%s\n", line.c_str());
  // The bench waits for this line on a pipe, where stdio buffers whole blocks; unflushed, the
  // answer would sit here until the bench's timeout.
  std::fflush(g_answers);
}

// False at end of input as well as on any other word, so a worker whose bench has gone does not
// wait on.
bool awaitCommand(const char* expected) {
  std::string line;
  return std::getline(std::cin, line) && line == expected;
}

// RUSAGE_SELF covers all threads of the process, so work done on a library's own threads is
// counted too.
double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The bytes a live view of the main stream brings per second at real time, on average
// over the fixture's loop.
double realTimeBytesPerSecond() {
  const auto& video = devsim::fixture(false);
  const std::uint64_t ticks = video.units.size();
  // If a loop of 50 units held 500,000 bytes and kFrameRate were 25, this would give 10,000 bytes
  // a unit and 250,000 a second.
  return static_cast<double>(devsim::recordingBytes(video, ticks)) / static_cast<double>(ticks) *
         devsim::kFrameRate;
}

// ---- the hosts ------------------------------------------------------------------------

class Host {
 public:
  virtual ~Host() = default;
  virtual bool init() = 0;
  // Logs in to every port, then opens one live view each; the seconds the logins took.
  virtual double loginAll(const std::vector<int>& ports, int& failedLogins, int& failedLive) = 0;
  virtual void stopAll() = 0;
};

void QORV_CALLBACK onMessage(Long, int, const std::uint8_t*, int, UserValue) {
  g_alarms.fetch_add(1, std::memory_order_relaxed);
}

// `device` is the index loginAll passed to StartRealPlay as user value, and so the slot in
// g_bytes.
int QORV_CALLBACK onData(Long, int, const std::uint8_t*, int size, UserValue device) {
  (*g_bytes)[device].fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
  return 1;
}

// Brivane loaded as a host loads it; its logins arm the alarms.
class PluginHost : public Host {
 public:
  explicit PluginHost(std::string library) : path_(std::move(library)) {}
  bool init() override {
    std::string error;
    library_ = host::PluginLibrary::open(path_, &error);
    if (!library_ || !library_->complete()) {
      std::fprintf(stderr, "worker: cannot load %s: %s\n", path_.c_str(), error.c_str());
      return false;
    }
    if (!api().InitSDK(kBrivaneAdapter)) return false;
    // Set before the first login, so that no early alarm goes uncounted. The pointer travels as
    // void*, so the compiler cannot check that onMessage has the signature the plug-in calls.
    api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&onMessage), 0);
    return true;
  }
  double loginAll(const std::vector<int>& ports, int& failedLogins, int& failedLive) override {
    const auto start = Clock::now();
    for (const int port : ports) {
      LoginDeviceInfo info{};
      int error = 0;
      const Long h = api().LoginDevice("127.0.0.1", port, kUser, kPassword, &info, &error, 0);
      // A failed login is kept as 0, so index i stays the same device in ports, logins_ and
      // g_bytes. The loop below counts it as a failed live view as well.
      logins_.push_back(h);
      if (!h) ++failedLogins;
    }
    const double seconds = Seconds(Clock::now() - start).count();
    for (std::size_t i = 0; i < logins_.size(); ++i) {
      int error = 0;
      const Long h =
          logins_[i] ? api().StartRealPlay(logins_[i], 0, kStreamMain, nullptr, &onData, i, &error)
                     : 0;
      if (h)
        live_.push_back(h);
      else
        ++failedLive;
    }
    return seconds;
  }
  void stopAll() override {
    // Live views go before the logins they were opened on, and UnInitSDK comes last.
    for (const Long h : live_) api().StopRealPlay(h, 0, 0);
    for (const Long h : logins_)
      if (h) api().Logout(h);
    api().UnInitSDK();
  }

 private:
  const host::PluginApi& api() const { return library_->api(); }
  std::string path_;
  std::unique_ptr<host::PluginLibrary> library_;
  std::vector<Long> logins_, live_;
};

// Plain wire readers: per device a socket, hello and login answered before the next
// device (as a host logs in), then the alarm subscription and the live view; one thread
// reads every socket through epoll and only cuts frames and counts.
class PlainHost : public Host {
 public:
  bool init() override { return (epoll_ = ::epoll_create1(EPOLL_CLOEXEC)) >= 0; }
  double loginAll(const std::vector<int>& ports, int& failedLogins, int& failedLive) override {
    const auto start = Clock::now();
    for (const int port : ports) {
      Connection c{bench::plainConnect(static_cast<std::uint16_t>(port)), {}};
      if (c.fd < 0 ||
          !bench::plainSendAll(c.fd, bench::plainRequests(kUser, kPassword, false, {}))) {
        ++failedLogins;
        if (c.fd >= 0) ::close(c.fd);
        continue;
      }
      // Reads until an answer is counted or readFrom gives up; a device that closes first leaves
      // answers() at 0 and is a failed login.
      while (c.reader.answers() == 0 && c.reader.readFrom(c.fd, 16384)) {
      }
      if (c.reader.answers() == 0) {
        ++failedLogins;
        ::close(c.fd);
        continue;
      }
      // Only logged-in devices are kept, so from here on the index is the place in connections_,
      // not in ports.
      connections_.push_back(std::move(c));
    }
    const double seconds = Seconds(Clock::now() - start).count();
    for (std::size_t i = 0; i < connections_.size(); ++i) openLive(i, failedLive);
    // Started once connections_ is complete: readAll holds references into the vector, which must
    // not grow any more.
    reader_ = std::thread([this] { readAll(); });
    return seconds;
  }
  void stopAll() override {
    running_ = false;
    // The thread sees running_ within about 100 ms, the epoll timeout. Sockets are closed after
    // the join, so it cannot read a closed or reused descriptor.
    if (reader_.joinable()) reader_.join();
    for (const auto& c : connections_) ::close(c.fd);
    ::close(epoll_);
  }

 private:
  struct Connection {
    int fd;
    bench::PlainReader reader;
  };
  void openLive(std::size_t i, int& failedLive) {
    using namespace qorv::wire;
    // Both requests leave in one send and their answers are left to readAll; failedLive counts
    // just a failed send or epoll registration.
    std::vector<std::uint8_t> out;
    appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::alarmSubscribe), 2, 0},
                {});
    appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::liveOpen), 3, 0},
                encode(ChannelStream{1, 0, 0}));
    // Level-triggered: what one 16384-byte read leaves behind is reported again by the next
    // epoll_wait.
    epoll_event e{EPOLLIN, {}};
    e.data.u64 = i;
    ::fcntl(connections_[i].fd, F_SETFL, O_NONBLOCK);
    if (!bench::plainSendAll(connections_[i].fd, out) ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connections_[i].fd, &e) != 0)
      ++failedLive;
  }
  void readAll() {
    epoll_event events[256];
    while (running_) {
      const int n = ::epoll_wait(epoll_, events, 256, 100);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        Connection& c = connections_[i];
        // The reader's counts are running totals: bytes are stored as they are, alarms added as a
        // difference, so 5 before and 7 after adds 2.
        const std::uint64_t alarmsBefore = c.reader.alarms();
        // A close by the peer sets no errno; an EAGAIN left from an earlier socket would make it
        // look merely empty.
        errno = 0;
        if (!c.reader.readFrom(c.fd, 16384) && (!c.reader.error().empty() || errno != EAGAIN)) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);  // closed or broken: it stalls
          continue;
        }
        (*g_bytes)[i].store(c.reader.bytes(), std::memory_order_relaxed);
        g_alarms.fetch_add(c.reader.alarms() - alarmsBefore, std::memory_order_relaxed);
      }
    }
  }
  int epoll_ = -1;
  std::vector<Connection> connections_;
  std::atomic<bool> running_{true};
  std::thread reader_;
};

// ---- the window -----------------------------------------------------------------------

// Counts over the window, second by second, then answers the result line.
void measureWindow(double seconds, std::size_t devices, double rssBefore) {
  const double cpu0 = selfCpuSeconds();
  const auto start = Clock::now();
  std::vector<std::uint64_t> first(devices), last(devices);
  for (std::size_t i = 0; i < devices; ++i) first[i] = last[i] = (*g_bytes)[i].load();
  const std::uint64_t alarms0 = g_alarms.load();
  std::vector<bool> stalled(devices, false);
  // A window of 2.5 s runs in steps of 1, 1 and 0.5. Deadlines count from `start`, so time spent
  // counting does not add up.
  for (double done = 0; done < seconds;) {
    const double step = std::min(1.0, seconds - done);
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(Seconds(done + step)));
    done += step;
    for (std::size_t i = 0; i < devices; ++i) {
      const std::uint64_t now = (*g_bytes)[i].load();
      // A last step under 0.5 s is too short to judge. Once set, the mark stays, even if data
      // resumes.
      if (now == last[i] && step >= 0.5) stalled[i] = true;
      last[i] = now;
    }
  }
  const double window = Seconds(Clock::now() - start).count();
  const double cpu = selfCpuSeconds() - cpu0;
  // At 250,000 bytes a second over 10 s and a share of 0.8, a view with fewer than 2,000,000 bytes
  // is late.
  const double expected = realTimeBytesPerSecond() * window * kLateShare;
  int stalledCount = 0, late = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < devices; ++i) {
    stalledCount += stalled[i];
    late += static_cast<double>(last[i] - first[i]) < expected;
    bytes += last[i] - first[i];
  }
  char line[256];
  // addResults reads these fields by position, so their order must change in both places together.
  std::snprintf(line, sizeof line, "result %.4f %.4f %.0f %.0f %d %d %llu %llu", cpu, window,
                rssBefore, residentKiB(::getpid()), stalledCount, late,
                static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(g_alarms.load() - alarms0));
  answer(line);
}

}  // namespace

int workerMain(int argc, char** argv) {
  std::string mode, library;
  double seconds = 10;
  std::vector<int> ports;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--worker" && i + 1 < argc)
      mode = argv[++i];
    else if (a == "--library" && i + 1 < argc)
      library = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      ports.push_back(std::atoi(a.c_str()));
  }
  // The pipe must be duplicated before descriptor 1 is redirected, and both must precede init,
  // which loads the library.
  g_answers = ::fdopen(::dup(1), "w");
  ::dup2(2, 1);
  devsim::raiseOpenFileLimit();
  // Declared before `host`, so it is destroyed after it; g_bytes points here for the whole run.
  std::vector<std::atomic<std::uint64_t>> bytes(ports.size());
  g_bytes = &bytes;
  std::unique_ptr<Host> host;
  if (mode == "plugin")
    host = std::make_unique<PluginHost>(library);
  else
    host = std::make_unique<PlainHost>();
  if (!g_answers || !host->init()) return 1;
  // Taken after init, so the library's own footprint stays out of the memory per device.
  const double rssBefore = residentKiB(::getpid());
  answer("ready");
  if (!awaitCommand("login")) return 1;
  int failedLogins = 0, failedLive = 0;
  const double loginSeconds = host->loginAll(ports, failedLogins, failedLive);
  answer("logged " + std::to_string(loginSeconds) + " " + std::to_string(failedLogins) + " " +
         std::to_string(failedLive));
  if (!awaitCommand("window")) return 1;
  measureWindow(seconds, ports.size(), rssBefore);
  if (!awaitCommand("stop")) return 1;
  host->stopAll();
  return 0;
}

}  // namespace qorv::bench::scale
