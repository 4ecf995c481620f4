// qorv-bench-channel-throughput: 64 live channels of one device, streaming as fast as the
// simulator makes them, read for a fixed time in two ways, for Brivane and for Calmoth:
//   - through the plug-in, as a host reads them: Qorv_LoginDevice, Qorv_StartRealPlay for
//     every channel, a data callback that only counts;
//   - by a plain loopback reader: one socket to the same device that asks for the very
//     streams the plug-in asked for (as the device logged them), then only cuts the wire's
//     frames and counts, with no SDK and no plug-in in between.
// Both run against the same in-process site, interleaved: plug-in, plain, plug-in, ...
// (at least 5 runs each). Printed: median and spread of MB/s, blocks/s and CPU time of the
// whole process per MB (the simulator's included) of each, the ratios of the medians
// plug-in / plain reader, and the goal they are held against.
//
//   qorv-bench-channel-throughput [--quick] [seconds]   (QORV_BENCH_QUICK=1 as --quick)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/samples.h"
#include "bench/quick_mode.h"
#include "devsim/site.h"
#include "devsim/wire/codec.h"
#include "devsim/wire/messages.h"
#include "plugin_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kChannels = 64;
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "x";

// Both devices: 64 channels, live frames as fast as the socket takes them.
const char* const kSiteJson = R"({"threads": 2, "devices": [
  {"name": "brivane", "family": "brivane", "typeCode": 20, "maxSessions": 4,
   "users": [{"name": "admin", "password": "x"}],
   "analogChannels": 64, "firstAnalogChannel": 1, "livePace": 0},
  {"name": "calmoth", "family": "calmoth", "typeCode": 31, "maxSessions": 4,
   "users": [{"name": "admin", "password": "x"}],
   "analogChannels": 64, "livePace": 0}]})";

struct Plugin {
  const char* label;
  const char* library;
  const char* device;
  int adapterId;
};
constexpr Plugin kPlugins[] = {
    {"brivane", "libbrivane.so", "brivane", 4},
    {"calmoth", "libcalmoth.so", "calmoth", 3},
};

struct Counters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> blocks{0};
};

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  double mbPerSecond() const { return bytes / 1e6 / seconds; }
  double blocksPerSecond() const { return blocks / seconds; }
  double cpuMsPerMb() const { return bytes ? cpuSeconds * 1e3 / (bytes / 1e6) : 0; }
};

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One moment of a measurement: the counters, the process's CPU time and the clock.
struct Snapshot {
  std::uint64_t bytes, blocks;
  double cpu;
  Clock::time_point at;
  static Snapshot of(const Counters& c) {
    return {c.bytes.load(), c.blocks.load(), processCpuSeconds(), Clock::now()};
  }
};

Figures between(const Snapshot& a, const Snapshot& b) {
  return {Seconds(b.at - a.at).count(), b.cpu - a.cpu, b.bytes - a.bytes, b.blocks - a.blocks};
}

struct Timing {
  double warmup;
  double seconds;
  int rounds;
};

// The goal of this bench: through a plug-in at least this share of the plain reader's
// throughput, at no more than this multiple of its CPU time per MB.
constexpr double kThroughputGoal = 0.95;
constexpr double kCpuGoal = 1.5;

// The plain reader's per-block call: the no-op a host callback would be, through a
// pointer the compiler cannot see through.
void noOpBlock(const std::uint8_t*, std::size_t) {}
void (*volatile g_perBlock)(const std::uint8_t*, std::size_t) = &noOpBlock;

// ---- through the plug-in ----------------------------------------------------------------

Counters g_host;
int QORV_CALLBACK countBlock(qorv::Long, int, const std::uint8_t*, int size, qorv::UserValue) {
  g_host.bytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
  g_host.blocks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

std::optional<Figures> throughPlugin(const qorv::host::PluginApi& api, const Plugin& plugin,
                                     std::uint16_t port, Timing timing) {
  if (!api.InitSDK(plugin.adapterId)) {
    std::fprintf(stderr, "%s: InitSDK failed\n", plugin.label);
    return std::nullopt;
  }
  qorv::LoginDeviceInfo info{};
  int error = 0;
  const qorv::Long login = api.LoginDevice("127.0.0.1", port, kUser, kPassword, &info, &error, 0);
  if (!login) {
    std::fprintf(stderr, "%s: login failed: %d\n", plugin.label, error);
    api.UnInitSDK();
    return std::nullopt;
  }
  std::vector<qorv::Long> live;
  for (int channel = 0; channel < kChannels; ++channel) {
    const qorv::Long h = api.StartRealPlay(login, channel, 0, nullptr, &countBlock, 0, &error);
    if (h)
      live.push_back(h);
    else
      std::fprintf(stderr, "%s: live view of channel %d failed: %d\n", plugin.label, channel,
                   error);
  }
  std::this_thread::sleep_for(Seconds(timing.warmup));
  const Snapshot start = Snapshot::of(g_host);
  std::this_thread::sleep_for(Seconds(timing.seconds));
  const Snapshot end = Snapshot::of(g_host);
  for (const qorv::Long h : live) api.StopRealPlay(h, 0, 0);
  api.Logout(login);
  api.UnInitSDK();
  if (live.size() != kChannels) return std::nullopt;
  return between(start, end);
}

// ---- the plain reader ----------------------------------------------------------------

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The streams the plug-in's live views asked the device for, as the device logged them.
std::vector<qorv::wire::ChannelStream> streamsAsked(qorv::devsim::Site& site,
                                                    const std::string& device) {
  std::vector<qorv::wire::ChannelStream> out;
  for (const auto& e : site.log().find(device, qorv::wire::opName(qorv::wire::Op::liveOpen))) {
    if (e.status != 0) continue;
    out.push_back({e.args.value("channel", 0u), e.args.value("substream", std::uint8_t{0}),
                   e.args.value("kind", std::uint8_t{0})});
  }
  if (out.size() > kChannels) out.erase(out.begin(), out.end() - kChannels);  // the latest run
  return out;
}

// Says hello, logs in and opens every stream in one write (the device answers in order),
// then reads: the answers must all be successes, and every stream frame is counted.
std::optional<Figures> plainReader(std::uint16_t port,
                                   const std::vector<qorv::wire::ChannelStream>& streams,
                                   Timing timing) {
  using namespace qorv::wire;
  Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket.fd() < 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("plain reader: connect");
    return std::nullopt;
  }
  // Long enough that a stuck device ends the run instead of hanging it.
  timeval receiveTimeout{5, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);

  std::vector<std::uint8_t> out;
  appendFrame(out, {FrameKind::hello, 0, 0, 0, 0}, encode(Hello{kProtocolVersion, "plain reader"}));
  std::uint32_t id = 1;
  appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::login), id++, 0},
              encode(Credentials{kUser, kPassword}));
  for (const ChannelStream& s : streams)
    appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::liveOpen), id++, 0},
                encode(s));
  if (!sendAll(socket.fd(), out)) {
    std::perror("plain reader: send");
    return std::nullopt;
  }

  Counters counted;
  std::size_t answers = 0;
  FrameDecoder decoder;
  FrameView frame;
  const auto begin = Clock::now();
  const auto warm = begin + std::chrono::duration_cast<Clock::duration>(Seconds(timing.warmup));
  const auto until = warm + std::chrono::duration_cast<Clock::duration>(Seconds(timing.seconds));
  std::optional<Snapshot> start;
  for (;;) {
    const auto now = Clock::now();
    if (!start && now >= warm) start = Snapshot::of(counted);
    if (now >= until) break;
    const std::span<std::uint8_t> space = decoder.prepare(256 * 1024);
    const ssize_t n = ::recv(socket.fd(), space.data(), space.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "plain reader: the device closed or went silent\n");
      return std::nullopt;
    }
    decoder.commit(static_cast<std::size_t>(n));
    DecodeStatus status;
    while ((status = decoder.next(frame)) == DecodeStatus::frame) {
      switch (frame.header.kind) {
        case FrameKind::streamData:
          g_perBlock(frame.payload.data(), frame.payload.size());
          counted.bytes.fetch_add(frame.payload.size(), std::memory_order_relaxed);
          counted.blocks.fetch_add(1, std::memory_order_relaxed);
          break;
        case FrameKind::response:
          if (frame.header.value != kStatusOk) {
            std::fprintf(stderr, "plain reader: request %u refused with %u\n", frame.header.id,
                         frame.header.value);
            return std::nullopt;
          }
          ++answers;
          break;
        default:
          break;
      }
    }
    if (status != DecodeStatus::needMore) {
      std::fprintf(stderr, "plain reader: %s\n", std::string(describe(status)).c_str());
      return std::nullopt;
    }
  }
  if (answers != streams.size() + 1 || !start) {
    std::fprintf(stderr, "plain reader: %zu of %zu answers\n", answers, streams.size() + 1);
    return std::nullopt;
  }
  return between(*start, Snapshot::of(counted));
}

// ---- the program ----------------------------------------------------------------------

std::optional<double> secondsArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') return std::atof(argv[i]);
  return std::nullopt;
}

// The runs of one plug-in and of its baseline.
struct Series {
  qorv::bench::Samples mbps, blocks, cpu;
  void add(const Figures& f) {
    mbps.add(f.mbPerSecond());
    blocks.add(f.blocksPerSecond());
    cpu.add(f.cpuMsPerMb());
  }
};

void printRow(const char* plugin, const char* path, const Series& s) {
  std::printf("  %-8s %-22s %26s %26s %22s\n", plugin, path, s.mbps.text("%.1f").c_str(),
              s.blocks.text("%.0f").c_str(), s.cpu.text("%.2f").c_str());
}

// Interleaves `rounds` runs through the plug-in with as many of the plain reader.
bool measure(const qorv::host::PluginApi& api, const Plugin& plugin, qorv::devsim::Site& site,
             Timing timing, Series& through, Series& plain) {
  const std::uint16_t port = site.port(plugin.device);
  for (int round = 0; round < timing.rounds; ++round) {
    const auto t = throughPlugin(api, plugin, port, timing);
    const auto streams = streamsAsked(site, plugin.device);
    const auto p = streams.size() == kChannels ? plainReader(port, streams, timing) : std::nullopt;
    if (!t || !p || t->bytes == 0 || p->bytes == 0) return false;
    through.add(*t);
    plain.add(*p);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = qorv::bench::quickMode(argc, argv);
  Timing timing{quick ? 0.2 : 0.3, quick ? 0.5 : 3.0, quick ? 2 : 5};
  if (const auto s = secondsArgument(argc, argv); s && *s > 0) timing.seconds = *s;

  std::error_code ec;
  const fs::path runDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::string error;
  auto site = qorv::devsim::Site::startJson(kSiteJson, error, true);
  if (!site) {
    std::fprintf(stderr, "cannot start the site: %s\n", error.c_str());
    return 1;
  }

  std::printf("%d live channels of one device as fast as the simulator makes them, %.1f s per "
              "measurement, %d runs of each side interleaved%s\n",
              kChannels, timing.seconds, timing.rounds, quick ? " (quick run)" : "");
  std::printf("goal: plug-in >= %.2fx the plain reader's MB/s at <= %.2fx its CPU ms/MB (ratios of "
              "the medians)\n",
              kThroughputGoal, kCpuGoal);
  std::printf("  %-8s %-22s %26s %26s %22s\n", "", "median (min-max)", "MB/s", "blocks/s", "CPU ms/MB");
  bool ok = true;
  // The plug-ins stay loaded to the end, as in a host.
  std::vector<std::unique_ptr<qorv::host::PluginLibrary>> loaded;
  for (const Plugin& plugin : kPlugins) {
    auto library = qorv::host::PluginLibrary::open((runDir / plugin.library).string(), &error);
    if (!library || !library->complete()) {
      std::fprintf(stderr, "cannot load %s: %s\n", plugin.library, error.c_str());
      return 1;
    }
    Series through, plain;
    const bool measured = measure(library->api(), plugin, *site, timing, through, plain);
    loaded.push_back(std::move(library));
    if (!measured) {
      std::fprintf(stderr, "%s: a measurement failed\n", plugin.label);
      ok = false;
      continue;
    }
    printRow(plugin.label, "plug-in", through);
    printRow(plugin.label, "plain loopback reader", plain);
    const double rate = through.mbps.median() / plain.mbps.median();
    const double cpu = through.cpu.median() / plain.cpu.median();
    std::printf("  %-8s %-22s %25.2fx %25.2fx %21.2fx  throughput %s, CPU %s\n", plugin.label,
                "plug-in / plain", rate, through.blocks.median() / plain.blocks.median(), cpu,
                qorv::bench::verdict(rate >= kThroughputGoal), qorv::bench::verdict(cpu <= kCpuGoal));
    std::fflush(stdout);  // the plug-ins' own diagnostics go to stderr meanwhile
  }
  return ok ? 0 : 1;
}
