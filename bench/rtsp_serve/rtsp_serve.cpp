// qorv-bench-rtsp-serve: 64 camera streams served over RTSP, one client each, two ways:
//   - live: qorv-host's gateway serving a simulated Brivane device (qorv-devsim, its own
//     process) through the plug-in: the plug-in's callback, the container reader, the
//     mount's pipeline, the RTSP server;
//   - baseline: the same server (the gateway's server set-up, mount factory and sink) fed
//     from memory with the same frames, already cut (recorded from the live path first),
//     at their original spacing, each mount from a key frame on once its media runs.
// Latency: each video access unit is stamped when the callback that completed it arrived
// (live) or when it was pushed (baseline), and again when the client in this process
// read the RTP packet that ends it (the marker bit); units are matched by their order
// and last bytes (see match()).
// CPU: the process's CPU time per second per stream while measuring, the clients' own
// threads taken out on both sides (the simulator runs in its own process and is not
// counted).
// Runs alternate between the two ways; printed are medians and spreads over the runs.
//
//   qorv-bench-rtsp-serve [--quick] [runs] [seconds] [streams]   (QORV_BENCH_QUICK=1 as --quick)
#include <gst/rtsp-server/rtsp-server.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/quick_mode.h"
#include "failure.h"
#include "gst_support.h"
#include "rtsp_client.h"
#include "rtsp_gateway.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gw = qorv::host::gateway;
using qorv::bench::Clock;
using qorv::media::MediaUnit;
using qorv::media::UnitKind;
using namespace std::chrono_literals;

// Video units stamped on their way in, per mount path.
struct Stamp {
  std::uint64_t tail;  // qorv::bench::unitTail of the unit
  Clock::time_point in;
};

class StampLog {
 public:
  void add(const std::string& path, const MediaUnit& unit, Clock::time_point in) {
    if (unit.kind != UnitKind::video) return;
    const Stamp stamp{qorv::bench::unitTail(unit.payload.data(), unit.payload.size()), in};
    std::lock_guard lock(m_mutex);
    m_stamps[path].push_back(stamp);
  }
  std::map<std::string, std::vector<Stamp>> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_stamps, {});
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::vector<Stamp>> m_stamps;
};

// Milliseconds from stamp to socket for the units a client read while measuring. The
// client reads the units of its mount in the order they were stamped, from one near the
// first stamp on (a few may be lost on the way); each is matched, in that order, to the
// next stamp with the same last bytes that was stamped before it was read. The units'
// times at the client are not used: the server may place units other than they came.
// (The order matters: the simulator's frames repeat every group of pictures, so the
// last bytes alone cannot tell a unit from the same frame two seconds before.)
struct Matched {
  std::vector<double> milliseconds;
  std::size_t unmatched = 0;
};

void match(const std::vector<Stamp>& stamps, const std::vector<qorv::bench::ReceivedUnit>& units,
           Matched& out) {
  constexpr std::size_t kLostAtMost = 25;  // units in a row lost before the next one read
  std::size_t next = 0;                    // the first stamp not matched yet
  bool aligned = false;
  for (const auto& unit : units) {
    std::optional<std::size_t> found;
    for (std::size_t i = next; i < stamps.size() && stamps[i].in <= unit.read; ++i) {
      if (aligned && i >= next + kLostAtMost) break;
      if (stamps[i].tail == unit.tail) {
        found = i;
        break;
      }
    }
    if (!found) {
      if (unit.measured) ++out.unmatched;
      continue;
    }
    aligned = true;
    next = *found + 1;
    if (unit.measured)
      out.milliseconds.push_back(
          std::chrono::duration<double, std::milli>(unit.read - stamps[*found].in).count());
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

std::int64_t processCpuNanoseconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<std::int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<std::int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

// qorv-devsim in its own process, one Brivane device of `channels` channels.
class Simulator {
 public:
  Simulator(const fs::path& folder, int channels) {
    const std::string site =
        R"({"name": "bench", "discoveryPort": 0, "controlPort": 0, "relayPort": 0, "devices": [
      {"name": "cam", "family": "brivane", "port": 0, "typeCode": 31, "maxSessions": 4,
       "users": [{"name": "admin", "password": "x"}], "analogChannels": )" +
        std::to_string(channels) + R"(, "audioChannels": )" + std::to_string(channels) + "}]}";
    std::ofstream(folder / "site.json") << site;
    const std::string out = (folder / "site.out").string();
    const std::string command = std::string("exec \"") + QORV_DEVSIM + "\" --config \"" +
                                (folder / "site.json").string() + "\" --json --quiet >\"" + out +
                                "\"";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      m_pid = -1;
    for (int i = 0; i < 200 && m_port == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(out);
      std::string line;
      if (!std::getline(in, line)) continue;
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_object()) m_port = doc["devices"][0]["port"].get<int>();
    }
  }
  ~Simulator() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  int port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// The baseline: the gateway's mount factory on a server of its own, fed from memory.
class MemoryServer {
 public:
  MemoryServer(int streams, StampLog& log)
      : m_log(log), m_slots(static_cast<std::size_t>(streams)) {
    m_server = gw::newRtspServer("127.0.0.1", 0);
    GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(m_server);
    for (int i = 0; i < streams; ++i) {
      m_slots[static_cast<std::size_t>(i)].owner = this;
      m_slots[static_cast<std::size_t>(i)].path = path(i);
      GstRTSPMediaFactory* factory = gw::newMountFactory();
      g_signal_connect(factory, "media-configure", G_CALLBACK(&onConfigure),
                       &m_slots[static_cast<std::size_t>(i)]);
      gst_rtsp_mount_points_add_factory(points, path(i).c_str(), factory);
    }
    g_object_unref(points);
    std::string error;
    bool inUse = false;
    m_port = m_loop.emplace().attach(m_server, error, inUse);
    if (m_port == 0)
      std::fprintf(stderr, "qorv-bench-rtsp-serve: baseline server: %s\n", error.c_str());
  }
  ~MemoryServer() {
    stopPushing();
    m_loop.reset();  // the loop ends before the slots go
    for (Slot& slot : m_slots) release(slot);
    g_object_unref(m_server);
  }
  static std::string path(int i) { return "/memory/" + std::to_string(i); }
  int port() const { return m_port; }

  // Replays `units` (from a key frame on) at their spacing, in a loop, to every mount
  // whose media is set up: each from the first unit on, from the moment its pipeline
  // runs, as a live view opens with a key frame for its first client.
  void startPushing(const std::vector<std::pair<MediaUnit, Clock::time_point>>& units) {
    m_pushing = true;
    m_pusher = std::thread([this, &units] { push(units); });
  }
  void stopPushing() {
    m_pushing = false;
    if (m_pusher.joinable()) m_pusher.join();
  }

 private:
  struct Slot {
    MemoryServer* owner = nullptr;
    std::string path;
    // Under owner->m_mutex:
    std::shared_ptr<gw::AppsrcSink> sink;
    GstRTSPMedia* media = nullptr;            // whose sink it is (not a reference)
    GstElement* video = nullptr;              // the media's video appsrc, to see when it runs
    std::optional<Clock::time_point> origin;  // of this mount's replay
    std::size_t next = 0;
    std::int64_t loop = 0;
  };

  static void release(Slot& slot) {
    slot.sink.reset();
    if (slot.video) gst_object_unref(slot.video);
    slot.video = nullptr;
    slot.origin.reset();
    slot.media = nullptr;
  }
  static void onUnprepared(GstRTSPMedia* media, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    std::lock_guard lock(slot->owner->m_mutex);
    if (slot->media == media) release(*slot);
  }
  static void onConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    auto sink = gw::sinkOfMedia(media);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
    gst_object_unref(bin);
    g_signal_connect(media, "unprepared", G_CALLBACK(&onUnprepared), slot);
    std::lock_guard lock(slot->owner->m_mutex);
    release(*slot);
    slot->sink = std::move(sink);
    slot->media = media;
    slot->video = video;
  }
  static bool running(GstElement* element) {
    GstState state = GST_STATE_NULL;
    return element &&
           gst_element_get_state(element, &state, nullptr, 0) != GST_STATE_CHANGE_FAILURE &&
           state == GST_STATE_PLAYING;
  }

  void push(const std::vector<std::pair<MediaUnit, Clock::time_point>>& units) {
    if (units.empty()) return;
    const std::int64_t first = units.front().first.pts;
    std::int64_t last = first;
    for (const auto& u : units) last = std::max(last, u.first.pts);
    const std::int64_t spanNs = last - first + 40000000;
    while (m_pushing) {
      auto wake = Clock::now() + 5ms;  // at the latest: mounts set up meanwhile start
      {
        std::lock_guard lock(m_mutex);
        for (Slot& slot : m_slots) {
          if (!slot.sink) continue;
          if (!slot.origin) {
            if (!running(slot.video)) continue;
            slot.origin = Clock::now();
            slot.next = 0;
            slot.loop = 0;
          }
          for (;;) {
            const MediaUnit& original = units[slot.next].first;
            const auto due =
                *slot.origin + std::chrono::nanoseconds(slot.loop * spanNs + original.pts - first);
            const auto now = Clock::now();
            if (due > now) {
              wake = std::min(wake, due);
              break;
            }
            MediaUnit unit = original;
            unit.pts += slot.loop * spanNs;
            m_log.add(slot.path, unit, now);
            slot.sink->push(unit);
            if (++slot.next == units.size()) {
              slot.next = 0;
              ++slot.loop;
            }
          }
        }
      }
      std::this_thread::sleep_until(wake);
    }
  }

  StampLog& m_log;
  std::vector<Slot> m_slots;
  std::mutex m_mutex;
  std::optional<gw::ServerLoop> m_loop;
  GstRTSPServer* m_server = nullptr;
  std::thread m_pusher;
  std::atomic<bool> m_pushing{false};
  int m_port = 0;
};

struct RunFigures {
  double p50 = 0;
  double p99 = 0;
  double cpuPerStream = 0;  // CPU ms per second per stream
  std::size_t units = 0;
  std::size_t unmatched = 0;
};

// One measurement: a client per path, 3.5 s to settle, `seconds` recorded.
std::optional<RunFigures> measure(int port, const std::vector<std::string>& paths, StampLog& log,
                                  double seconds, std::string& error) {
  std::atomic<bool> recording{false};
  std::atomic<bool> stop{false};
  std::vector<qorv::bench::ClientRun> runs(paths.size());
  std::vector<std::thread> clients;
  log.take();
  // One after the other, as viewers come.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    clients.emplace_back(
        [&, i] { runs[i] = qorv::bench::playVideo(port, paths[i], recording, stop); });
    std::this_thread::sleep_for(25ms);
  }
  // The clients play; views open, key frames come (at most a group of pictures, 2 s).
  std::this_thread::sleep_for(3500ms);
  const std::int64_t cpuStart = processCpuNanoseconds();
  const auto start = Clock::now();
  recording = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  recording = false;
  const std::int64_t cpu = processCpuNanoseconds() - cpuStart;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : clients) t.join();
  auto stamps = log.take();
  Matched matched;
  std::int64_t clientCpu = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!runs[i].error.empty()) {
      error = paths[i] + ": " + runs[i].error;
      return std::nullopt;
    }
    if (runs[i].units.empty()) {
      error = paths[i] + ": no video unit read (" + std::to_string(stamps[paths[i]].size()) +
              " stamped on the way in)";
      return std::nullopt;
    }
    clientCpu += runs[i].cpuNanoseconds;
    match(stamps[paths[i]], runs[i].units, matched);
  }
  RunFigures f;
  f.units = matched.milliseconds.size() + matched.unmatched;
  f.unmatched = matched.unmatched;
  // More than a tenth unmatched means the matching is wrong, and the figures with it.
  if (matched.unmatched * 10 > f.units) {
    error = std::to_string(matched.unmatched) + " of " + std::to_string(f.units) +
            " units read matched no stamp";
    return std::nullopt;
  }
  f.p50 = percentile(matched.milliseconds, 0.50);
  f.p99 = percentile(matched.milliseconds, 0.99);
  f.cpuPerStream =
      static_cast<double>(cpu - clientCpu) / 1e6 / elapsed / static_cast<double>(paths.size());
  return f;
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
std::string show(const Spread& s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.low,
                decimals, s.high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = qorv::bench::quickFromEnvironment();
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      numbers.emplace_back(argv[i]);
  }
  const int streams =
      numbers.size() > 2 ? std::clamp(std::atoi(numbers[2].c_str()), 1, 64) : (quick ? 4 : 64);
  const int runs =
      numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : (quick ? 1 : 5);
  const double seconds = numbers.size() > 1 ? std::atof(numbers[1].c_str()) : (quick ? 1.0 : 5.0);

  std::string why;
  if (!gw::initGstreamer(why)) {
    std::fprintf(stderr, "qorv-bench-rtsp-serve: GStreamer: %s\n", why.c_str());
    return 1;
  }
  const fs::path folder =
      fs::temp_directory_path() / ("qorv-bench-rtsp-" + std::to_string(getpid()));
  fs::create_directories(folder);
  int exitCode = 0;
  {
    Simulator simulator(folder, streams);
    if (simulator.port() == 0) {
      std::fprintf(stderr, "qorv-bench-rtsp-serve: qorv-devsim did not start\n");
      fs::remove_all(folder);
      return 1;
    }
    StampLog stamps;
    // The first frames of the first stream, kept for the baseline.
    std::mutex keptMutex;
    std::vector<std::pair<MediaUnit, Clock::time_point>> kept;
    std::atomic<bool> keeping{true};
    std::atomic<int> mounted{0};
    const std::string firstPath = "/brivane/cam/0/main";

    gw::GatewaySettings settings;
    settings.port = 0;
    settings.linger = 200ms;  // views close between runs: the baseline's CPU is its own
    settings.unitObserver = [&](const std::string& path, const MediaUnit& unit,
                                Clock::time_point arrival) {
      stamps.add(path, unit, arrival);
      if (keeping && path == firstPath) {
        std::lock_guard lock(keptMutex);
        if (kept.empty() && !(unit.kind == UnitKind::video && unit.keyFrame)) return;
        kept.emplace_back(unit, arrival);
        if (arrival - kept.front().second > 4s) keeping = false;
      }
    };
    // The gateway's own lines, shown when a run fails (views refused, a device lost).
    std::mutex gatewayLinesMutex;
    std::vector<std::string> gatewayLines;
    gw::RtspGateway gateway(settings, [&](const gw::EventRecord& record, const std::string& line) {
      if (record.value("event", "") == "mounted") {
        ++mounted;
        return;
      }
      std::lock_guard lock(gatewayLinesMutex);
      gatewayLines.push_back(line);
    });
    gw::ServedDevice device;
    device.name = "cam";
    device.plugin = "brivane";
    device.connection.port = simulator.port();
    device.connection.password = "x";
    try {
      gateway.start({device});
    } catch (const qorv::host::cli::Failure& failure) {
      std::fprintf(stderr, "qorv-bench-rtsp-serve: %s\n", failure.what());
      return 1;
    }
    std::atomic<bool> done{false};
    std::thread housekeeping([&] { gateway.run([&] { return done.load(); }); });
    for (int i = 0; i < 200 && mounted < 2 * streams; ++i) std::this_thread::sleep_for(50ms);

    std::vector<std::string> livePaths, memoryPaths;
    for (int i = 0; i < streams; ++i) {
      livePaths.push_back("/brivane/cam/" + std::to_string(i) + "/main");
      memoryPaths.push_back(MemoryServer::path(i));
    }
    MemoryServer memory(streams, stamps);

    std::printf("qorv-bench-rtsp-serve: %d streams (simulated Brivane device, H.264 + A-law), one "
                "RTSP client each over TCP; %d run(s) of %.1f s per path, interleaved\n",
                streams, runs, seconds);
    std::fflush(stdout);
    std::vector<double> liveP50, liveP99, liveCpu, baseP50, baseP99, baseCpu, ratio;
    std::string error;
    // The first live run also fills the baseline's frames (4 s of the first stream).
    auto live = [&]() -> bool {
      auto f = measure(gateway.boundPort(), livePaths, stamps, seconds, error);
      std::this_thread::sleep_for(1s);  // the views close (linger) before the next run
      if (!f) return false;
      liveP50.push_back(f->p50);
      liveP99.push_back(f->p99);
      liveCpu.push_back(f->cpuPerStream);
      std::printf("  live      p50 %6.2f ms  p99 %6.2f ms  CPU %.3f ms/s per stream  (%zu units, "
                  "%zu unmatched)\n",
                  f->p50, f->p99, f->cpuPerStream, f->units, f->unmatched);
      std::fflush(stdout);
      return true;
    };
    auto baseline = [&]() -> bool {
      memory.startPushing(kept);
      auto f = measure(memory.port(), memoryPaths, stamps, seconds, error);
      memory.stopPushing();
      std::this_thread::sleep_for(1s);
      if (!f) return false;
      baseP50.push_back(f->p50);
      baseP99.push_back(f->p99);
      baseCpu.push_back(f->cpuPerStream);
      std::printf("  baseline  p50 %6.2f ms  p99 %6.2f ms  CPU %.3f ms/s per stream  (%zu units, "
                  "%zu unmatched)\n",
                  f->p50, f->p99, f->cpuPerStream, f->units, f->unmatched);
      std::fflush(stdout);
      return true;
    };
    bool ok = live();
    // Until the baseline has its frames.
    for (int i = 0; ok && keeping && i < 100; ++i) std::this_thread::sleep_for(100ms);
    if (ok && kept.size() < 50) {
      ok = false;
      error = "the live path gave too few frames for the baseline";
    }
    keeping = false;
    // Round 0 is that live run and a baseline run; then the order alternates, so neither
    // path always runs right after the other.
    for (int r = 0; ok && r < runs; ++r)
      ok = r == 0 ? baseline() : r % 2 == 1 ? baseline() && live() : live() && baseline();
    done = true;
    housekeeping.join();
    if (!ok) {
      std::fprintf(stderr, "qorv-bench-rtsp-serve: %s\nthe gateway's lines:\n", error.c_str());
      std::lock_guard lock(gatewayLinesMutex);
      for (const std::string& line : gatewayLines) std::fprintf(stderr, "  %s\n", line.c_str());
      exitCode = 1;
    } else {
      for (std::size_t i = 0; i < std::min(liveCpu.size(), baseCpu.size()); ++i)
        ratio.push_back(baseCpu[i] > 0 ? liveCpu[i] / baseCpu[i] : 0);
      const Spread p50 = spread(liveP50), p99 = spread(liveP99), cpu = spread(ratio);
      std::printf("\nlatency, callback to client socket (median of runs, min-max):\n");
      std::printf("  live      p50 %s ms, p99 %s ms\n", show(p50, 2).c_str(), show(p99, 2).c_str());
      std::printf("  baseline  p50 %s ms, p99 %s ms (push from memory to client socket)\n",
                  show(spread(baseP50), 2).c_str(), show(spread(baseP99), 2).c_str());
      std::printf("CPU per stream, ms per second: live %s, baseline %s; ratio %sx\n",
                  show(spread(liveCpu), 3).c_str(), show(spread(baseCpu), 3).c_str(),
                  show(cpu, 2).c_str());
      std::printf("goal: p50 <= 2 ms: %s; p99 <= 50 ms: %s; CPU per stream <= 1.2x: %s\n",
                  p50.median <= 2 ? "met" : "not met", p99.median <= 50 ? "met" : "not met",
                  cpu.median <= 1.2 ? "met" : "not met");
    }
  }
  fs::remove_all(folder);
  return exitCode;
}
