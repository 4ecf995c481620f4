// qorv-bench-channel-throughput: live channels streaming as fast as the simulator makes
// them, in three layouts (64 channels of one device, 255 channels of one device, 16
// devices of 16 channels), read for a fixed time in two ways, for Brivane and for Calmoth:
//   - through the plug-in, as a host reads them: Qorv_LoginDevice per device,
//     Qorv_StartRealPlay for every channel, a data callback that only counts;
//   - by a plain loopback reader: one socket per device, each read by a thread of its own,
//     that asks for the very streams the plug-in asked for (as the device logged them),
//     then only cuts the wire's frames and counts, with no SDK and no plug-in in between.
// Both run against the same in-process site, interleaved: plug-in, plain, plug-in, ...,
// and the layouts interleaved too (a round runs every layout once each way; 5 rounds).
// Printed: median and spread of MB/s, blocks/s, CPU time of the whole process per MB (the
// simulator's included) and of the reading side alone (the process without the simulator's
// threads) of each, the ratios of the medians plug-in / plain reader, and the goals they
// are held against; for the two larger layouts also the plug-in's total against its
// 64-channel figure of the same rounds.
//
//   qorv-bench-channel-throughput [--quick] [seconds]   (QORV_BENCH_QUICK=1 as --quick)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/plain_wire.h"
#include "bench/quick_mode.h"
#include "bench/samples.h"
#include "devsim/site.h"
#include "plugin_library.h"
#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "x";

// How the channels are spread over devices.
struct Layout {
  const char* label;
  int devices;
  int channelsPerDevice;
  int channels() const { return devices * channelsPerDevice; }
};
constexpr Layout kLayouts[] = {
    {"64 channels of one device", 1, 64},
    {"255 channels of one device", 1, 255},
    {"16 devices x 16 channels", 16, 16},
};
constexpr int kMaxDevices = 16;

struct Plugin {
  const char* label;
  const char* library;
  int adapterId;
  int typeCode;
  const char* firstChannel;  // the device record's channel numbering, as JSON members
};
constexpr Plugin kPlugins[] = {
    {"brivane", "libbrivane.so", 4, 20, R"("firstAnalogChannel": 1, )"},
    {"calmoth", "libcalmoth.so", 3, 31, ""},
};

// The simulated devices of one layout and plug-in: "<plugin>-<layout index>-<device>".
std::string deviceName(const Plugin& plugin, std::size_t layout, int device) {
  return std::string(plugin.label) + "-" + std::to_string(layout) + "-" + std::to_string(device);
}

// Every device of every layout, live frames as fast as the socket takes them.
std::string siteJson() {
  std::string json = R"({"threads": 2, "devices": [)";
  const char* comma = "";
  for (const Plugin& plugin : kPlugins)
    for (std::size_t l = 0; l < std::size(kLayouts); ++l)
      for (int d = 0; d < kLayouts[l].devices; ++d) {
        json += comma;
        comma = ",";
        json += R"({"name": ")" + deviceName(plugin, l, d) + R"(", "family": ")" + plugin.label +
                R"(", "typeCode": )" + std::to_string(plugin.typeCode) +
                R"(, "maxSessions": 4, "users": [{"name": "admin", "password": "x"}], )" +
                plugin.firstChannel + R"("analogChannels": )" +
                std::to_string(kLayouts[l].channelsPerDevice) + R"(, "livePace": 0})";
      }
  return json + "]}";
}

// What one device's blocks add up to; each on a cache line of its own, so that devices
// read on different threads do not share one.
struct alignas(64) Counters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> blocks{0};
};
using DeviceCounters = std::array<Counters, kMaxDevices>;

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  double simulatorCpuSeconds = 0;  // of cpuSeconds, the simulator's threads'
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  double mbPerSecond() const { return bytes / 1e6 / seconds; }
  double blocksPerSecond() const { return blocks / seconds; }
  double cpuMsPerMb() const { return bytes ? cpuSeconds * 1e3 / (bytes / 1e6) : 0; }
  double readerCpuMsPerMb() const {
    return bytes ? (cpuSeconds - simulatorCpuSeconds) * 1e3 / (bytes / 1e6) : 0;
  }
};

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time of this process's threads named `name` (the simulator names its own), from
// /proc/self/task/*/stat: user and system ticks after the name in parentheses.
double threadsCpuSeconds(const std::string& name) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double seconds = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, close - open - 1, name) != 0) continue;
    // After the name: state, then 10 fields, then utime and stime.
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    seconds += static_cast<double>(user + system) / tick;
  }
  ::closedir(tasks);
  return seconds;
}

// One moment of a measurement: the counters, the process's and the simulator's CPU time
// and the clock.
struct Snapshot {
  std::uint64_t bytes, blocks;
  double cpu, simulatorCpu;
  Clock::time_point at;
  static Snapshot of(const DeviceCounters& counters) {
    Snapshot s{0, 0, processCpuSeconds(), threadsCpuSeconds(qorv::devsim::kSiteThreadName),
               Clock::now()};
    for (const Counters& c : counters) {
      s.bytes += c.bytes.load(std::memory_order_relaxed);
      s.blocks += c.blocks.load(std::memory_order_relaxed);
    }
    return s;
  }
};

Figures between(const Snapshot& a, const Snapshot& b) {
  return {Seconds(b.at - a.at).count(), b.cpu - a.cpu, b.simulatorCpu - a.simulatorCpu,
          b.bytes - a.bytes, b.blocks - a.blocks};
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

DeviceCounters g_host;
// The user value is the device's index in its layout.
int QORV_CALLBACK countBlock(qorv::Long, int, const std::uint8_t*, int size,
                             qorv::UserValue device) {
  Counters& c = g_host[static_cast<std::size_t>(device)];
  c.bytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
  c.blocks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// The layout's devices: their ports on the site, in device order.
std::vector<std::uint16_t> devicePorts(qorv::devsim::Site& site, const Plugin& plugin,
                                       std::size_t layout) {
  std::vector<std::uint16_t> ports;
  for (int d = 0; d < kLayouts[layout].devices; ++d)
    ports.push_back(site.port(deviceName(plugin, layout, d)));
  return ports;
}

std::optional<Figures> throughPlugin(const qorv::host::PluginApi& api, const Plugin& plugin,
                                     const Layout& layout, const std::vector<std::uint16_t>& ports,
                                     Timing timing) {
  if (!api.InitSDK(plugin.adapterId)) {
    std::fprintf(stderr, "%s: InitSDK failed\n", plugin.label);
    return std::nullopt;
  }
  std::vector<qorv::Long> logins;
  std::vector<qorv::Long> live;
  for (std::size_t d = 0; d < ports.size(); ++d) {
    qorv::LoginDeviceInfo info{};
    int error = 0;
    const qorv::Long login =
        api.LoginDevice("127.0.0.1", ports[d], kUser, kPassword, &info, &error, 0);
    if (!login) {
      std::fprintf(stderr, "%s: login to device %zu failed: %d\n", plugin.label, d, error);
      break;
    }
    logins.push_back(login);
    for (int channel = 0; channel < layout.channelsPerDevice; ++channel) {
      const qorv::Long h = api.StartRealPlay(login, channel, 0, nullptr, &countBlock,
                                             static_cast<qorv::UserValue>(d), &error);
      if (h)
        live.push_back(h);
      else
        std::fprintf(stderr, "%s: live view of channel %d of device %zu failed: %d\n", plugin.label,
                     channel, d, error);
    }
  }
  std::optional<Figures> figures;
  if (live.size() == static_cast<std::size_t>(layout.channels())) {
    std::this_thread::sleep_for(Seconds(timing.warmup));
    const Snapshot start = Snapshot::of(g_host);
    std::this_thread::sleep_for(Seconds(timing.seconds));
    figures = between(start, Snapshot::of(g_host));
  }
  for (const qorv::Long h : live) api.StopRealPlay(h, 0, 0);
  for (const qorv::Long login : logins) api.Logout(login);
  api.UnInitSDK();
  return figures;
}

// ---- the plain reader ----------------------------------------------------------------

// Closes its descriptor.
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

// The streams the plug-in's live views asked a device for, as the device logged them.
std::vector<qorv::wire::ChannelStream> streamsAsked(qorv::devsim::Site& site,
                                                    const std::string& device,
                                                    std::size_t channels) {
  std::vector<qorv::wire::ChannelStream> out;
  for (const auto& e : site.log().find(device, qorv::wire::opName(qorv::wire::Op::liveOpen))) {
    if (e.status != 0) continue;
    out.push_back({e.args.value("channel", 0u), e.args.value("substream", std::uint8_t{0}),
                   e.args.value("kind", std::uint8_t{0})});
  }
  if (out.size() > channels)
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(channels));
  return out;
}

// One device's socket: says hello, logs in and opens every stream in one write (the device
// answers in order), then reads until `stop`: the answers must all be successes, and every
// stream frame is counted in `counted`. False, with a message, on any failure.
bool plainDeviceReader(std::uint16_t port, const std::vector<qorv::wire::ChannelStream>& streams,
                       Counters& counted, const std::atomic<bool>& stop) {
  using namespace qorv::wire;
  Socket socket(qorv::bench::plainConnect(port));
  if (socket.fd() < 0) {
    std::perror("plain reader: connect");
    return false;
  }
  // Long enough that a stuck device ends the run instead of hanging it.
  timeval receiveTimeout{5, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
  if (!qorv::bench::plainSendAll(socket.fd(),
                                 qorv::bench::plainRequests(kUser, kPassword, false, streams))) {
    std::perror("plain reader: send");
    return false;
  }

  std::size_t answers = 0;
  FrameDecoder decoder;
  FrameView frame;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::span<std::uint8_t> space = decoder.prepare(256 * 1024);
    const ssize_t n = ::recv(socket.fd(), space.data(), space.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "plain reader: the device closed or went silent\n");
      return false;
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
            return false;
          }
          ++answers;
          break;
        default: break;
      }
    }
    if (status != DecodeStatus::needMore) {
      std::fprintf(stderr, "plain reader: %s\n", std::string(describe(status)).c_str());
      return false;
    }
  }
  if (answers != streams.size() + 1) {
    std::fprintf(stderr, "plain reader: %zu of %zu answers\n", answers, streams.size() + 1);
    return false;
  }
  return true;
}

// Every device of the layout read by its own thread, measured as the plug-in is.
std::optional<Figures> plainReader(
    const std::vector<std::uint16_t>& ports,
    const std::vector<std::vector<qorv::wire::ChannelStream>>& streams, Timing timing) {
  DeviceCounters counted;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (std::size_t d = 0; d < ports.size(); ++d)
    readers.emplace_back([&, d] {
      if (!plainDeviceReader(ports[d], streams[d], counted[d], stop)) failed.fetch_add(1);
    });
  std::this_thread::sleep_for(Seconds(timing.warmup));
  const Snapshot start = Snapshot::of(counted);
  std::this_thread::sleep_for(Seconds(timing.seconds));
  const Snapshot end = Snapshot::of(counted);
  stop = true;
  for (auto& t : readers) t.join();
  if (failed.load() != 0) return std::nullopt;
  return between(start, end);
}

// ---- the program ----------------------------------------------------------------------

std::optional<double> secondsArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') return std::atof(argv[i]);
  return std::nullopt;
}

// The runs of one plug-in and of its baseline.
struct Series {
  qorv::bench::Samples mbps, blocks, cpu, readerCpu;
  void add(const Figures& f) {
    mbps.add(f.mbPerSecond());
    blocks.add(f.blocksPerSecond());
    cpu.add(f.cpuMsPerMb());
    readerCpu.add(f.readerCpuMsPerMb());
  }
};

void printRow(const char* plugin, const char* path, const Series& s) {
  std::printf("  %-8s %-22s %26s %26s %22s %22s\n", plugin, path, s.mbps.text("%.1f").c_str(),
              s.blocks.text("%.0f").c_str(), s.cpu.text("%.2f").c_str(),
              s.readerCpu.text("%.2f").c_str());
}

// One run through the plug-in, then one of the plain reader, of one layout.
bool measureRound(const qorv::host::PluginApi& api, const Plugin& plugin, std::size_t layout,
                  qorv::devsim::Site& site, Timing timing, Series& through, Series& plain) {
  const Layout& l = kLayouts[layout];
  const auto ports = devicePorts(site, plugin, layout);
  const auto t = throughPlugin(api, plugin, l, ports, timing);
  if (!t || t->bytes == 0) return false;
  std::vector<std::vector<qorv::wire::ChannelStream>> streams;
  for (int d = 0; d < l.devices; ++d) {
    streams.push_back(streamsAsked(site, deviceName(plugin, layout, d),
                                   static_cast<std::size_t>(l.channelsPerDevice)));
    if (streams.back().size() != static_cast<std::size_t>(l.channelsPerDevice)) return false;
  }
  const auto p = plainReader(ports, streams, timing);
  if (!p || p->bytes == 0) return false;
  through.add(*t);
  plain.add(*p);
  return true;
}

// The plug-in's total in a larger layout against its 64-channel figure.
constexpr double kLayoutGoal = 0.9;

}  // namespace

int main(int argc, char** argv) {
  const bool quick = qorv::bench::quickMode(argc, argv);
  Timing timing{quick ? 0.2 : 0.3, quick ? 0.3 : 3.0, quick ? 2 : 5};
  if (const auto s = secondsArgument(argc, argv); s && *s > 0) timing.seconds = *s;

  std::error_code ec;
  const fs::path runDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::string error;
  auto site = qorv::devsim::Site::startJson(siteJson(), error, true);
  if (!site) {
    std::fprintf(stderr, "cannot start the site: %s\n", error.c_str());
    return 1;
  }

  std::printf("live channels as fast as the simulator makes them, %.1f s per measurement, %d runs "
              "of each side interleaved%s\n",
              timing.seconds, timing.rounds, quick ? " (quick run)" : "");
  std::printf(
      "goal: plug-in >= %.2fx the plain reader's MB/s at <= %.2fx its CPU ms/MB (ratios of "
      "the medians); in the larger layouts the plug-in's total >= %.2fx its 64-channel one\n",
      kThroughputGoal, kCpuGoal, kLayoutGoal);
  bool ok = true;
  // The plug-ins stay loaded to the end, as in a host.
  std::vector<std::unique_ptr<qorv::host::PluginLibrary>> loaded;
  for (const Plugin& plugin : kPlugins) {
    auto library = qorv::host::PluginLibrary::open((runDir / plugin.library).string(), &error);
    if (!library || !library->complete()) {
      std::fprintf(stderr, "cannot load %s: %s\n", plugin.library, error.c_str());
      return 1;
    }
    // Every round runs each layout once, so that the layouts' totals compare rounds taken
    // side by side.
    std::array<Series, std::size(kLayouts)> through, plain;
    std::array<bool, std::size(kLayouts)> failed{};
    for (int round = 0; round < timing.rounds; ++round)
      for (std::size_t layout = 0; layout < std::size(kLayouts); ++layout)
        if (!failed[layout] && !measureRound(library->api(), plugin, layout, *site, timing,
                                             through[layout], plain[layout])) {
          std::fprintf(stderr, "%s, %s: a measurement failed\n", plugin.label,
                       kLayouts[layout].label);
          failed[layout] = true;
          ok = false;
        }
    for (std::size_t layout = 0; layout < std::size(kLayouts); ++layout) {
      if (failed[layout]) continue;
      const Series& t = through[layout];
      const Series& p = plain[layout];
      std::printf("%s, %s\n", plugin.label, kLayouts[layout].label);
      std::printf("  %-8s %-22s %26s %26s %22s %22s\n", "", "median (min-max)", "MB/s", "blocks/s",
                  "CPU ms/MB", "reader-side CPU ms/MB");
      printRow(plugin.label, "plug-in", t);
      printRow(plugin.label, "plain loopback reader", p);
      const double rate = t.mbps.median() / p.mbps.median();
      const double cpu = t.cpu.median() / p.cpu.median();
      std::printf("  %-8s %-22s %25.2fx %25.2fx %21.2fx %21.2fx  throughput %s, CPU %s\n",
                  plugin.label, "plug-in / plain", rate, t.blocks.median() / p.blocks.median(), cpu,
                  t.readerCpu.median() / p.readerCpu.median(),
                  qorv::bench::verdict(rate >= kThroughputGoal),
                  qorv::bench::verdict(cpu <= kCpuGoal));
      if (layout > 0 && !failed[0]) {
        const double held = t.mbps.median() / through[0].mbps.median();
        std::printf("  %-8s %-22s %25.2fx of the 64-channel total: %s\n", plugin.label,
                    "plug-in total", held, qorv::bench::verdict(held >= kLayoutGoal));
      }
    }
    std::fflush(stdout);  // the plug-ins' own diagnostics go to stderr meanwhile
    loaded.push_back(std::move(library));
  }
  return ok ? 0 : 1;
}
