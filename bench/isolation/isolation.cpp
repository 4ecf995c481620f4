// qorv-bench-isolation: eight simulated devices with one live view each at four times
// real-time pace (a block every 10 ms or so, so that a silence of 100 ms stands out from
// the pace), all through one plug-in instance. On one or four of them the host's data
// callback sleeps a second at every block; measured is the longest silence between two
// blocks of each of the other devices' views, over a fixed window. Baseline: the same
// run with no sleeping callback (the silence the pace itself leaves). Runs of the two
// interleave (at least 5 each); printed are the median and spread of the others'
// longest silence, and the goal (Brivane; Calmoth calls the host under its stream mutex
// by design and is reported as measured).
//
//   qorv-bench-isolation [--quick]   (QORV_BENCH_QUICK=1 as --quick)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/quick_mode.h"
#include "bench/samples.h"
#include "devsim/site.h"
#include "plugin_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 8;
constexpr auto kSleep = 1s;
constexpr double kGoalMs = 100;  // Brivane: the others' longest silence

struct Plugin {
  const char* label;
  const char* library;
  const char* family;
  int adapterId;
  int typeCode;
  const char* password;
  bool hasGoal;
};
constexpr Plugin kPlugins[] = {
    {"brivane", "libbrivane.so", "brivane", 4, 20, "x", true},
    {"calmoth", "libcalmoth.so", "calmoth", 3, 31, "x", false},
};

std::string siteJson(const Plugin& p) {
  std::string json = R"({"threads": 2, "devices": [)";
  for (int i = 0; i < kDevices; ++i) {
    if (i) json += ",";
    json += R"({"name": "d)" + std::to_string(i) + R"(", "family": ")" + p.family +
            R"(", "typeCode": )" + std::to_string(p.typeCode) +
            R"(, "maxSessions": 4, "users": [{"name": "admin", "password": ")" + p.password +
            R"("}], "livePace": 4, "analogChannels": 1)" +
            (std::strcmp(p.family, "brivane") == 0 ? R"(, "firstAnalogChannel": 1)" : "") + "}";
  }
  return json + "]}";
}

// What the host's callback sees, per device (the user value is the device's index).
struct Seen {
  std::atomic<std::int64_t> last{0};     // ns since the epoch of Clock
  std::atomic<std::int64_t> longest{0};  // ns, since the window opened
  std::atomic<std::uint64_t> blocks{0};
};
Seen g_seen[kDevices];
std::atomic<int> g_sleepers{0};
std::atomic<bool> g_stopping{false};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int QORV_CALLBACK onBlock(qorv::Long, int, const std::uint8_t*, int, qorv::UserValue user) {
  const auto i = static_cast<int>(user);
  Seen& s = g_seen[i];
  const std::int64_t now = nowNs();
  const std::int64_t gap = now - s.last.exchange(now);
  for (std::int64_t m = s.longest.load(); gap > m && !s.longest.compare_exchange_weak(m, gap);) {
  }
  s.blocks.fetch_add(1, std::memory_order_relaxed);
  if (i < g_sleepers.load() && !g_stopping.load()) std::this_thread::sleep_for(kSleep);
  return 1;
}

// One run with `sleepers` sleeping devices: the others' longest silence in ms, the
// largest of them.
std::optional<double> run(const qorv::host::PluginApi& api, const Plugin& p,
                          qorv::devsim::Site& site, int sleepers, double warmup, double window) {
  g_sleepers = 0;  // from the moment every view is open
  g_stopping = false;
  if (!api.InitSDK(p.adapterId)) return std::nullopt;
  std::vector<qorv::Long> logins, views;
  bool ok = true;
  for (int i = 0; i < kDevices && ok; ++i) {
    qorv::LoginDeviceInfo info{};
    int error = 0;
    const qorv::Long login = api.LoginDevice("127.0.0.1", site.port("d" + std::to_string(i)),
                                             "admin", p.password, &info, &error, 0);
    if (!login) {
      std::fprintf(stderr, "%s: login %d failed: %d\n", p.label, i, error);
      ok = false;
      break;
    }
    logins.push_back(login);
    g_seen[i].last = nowNs();
    const qorv::Long view =
        api.StartRealPlay(login, 0, 0, nullptr, &onBlock, static_cast<qorv::UserValue>(i), &error);
    if (!view) {
      std::fprintf(stderr, "%s: live view %d failed: %d\n", p.label, i, error);
      ok = false;
      break;
    }
    views.push_back(view);
  }
  std::optional<double> longestMs;
  if (ok) {
    g_sleepers = sleepers;
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    for (int i = sleepers; i < kDevices; ++i) g_seen[i].longest = 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    double worst = 0;
    for (int i = sleepers; i < kDevices; ++i) {
      // A view still silent at the end counts up to now.
      const double openMs = (nowNs() - g_seen[i].last.load()) / 1e6;
      worst = std::max({worst, g_seen[i].longest.load() / 1e6, openMs});
    }
    longestMs = worst;
  }
  g_stopping = true;
  for (const qorv::Long v : views) api.StopRealPlay(v, 0, 0);
  for (const qorv::Long l : logins) api.Logout(l);
  api.UnInitSDK();
  return longestMs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = qorv::bench::quickMode(argc, argv);
  const int rounds = quick ? 1 : 5;
  const double warmup = quick ? 0.3 : 0.5, window = quick ? 1.5 : 3.0;
  std::error_code ec;
  const fs::path runDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::printf("%d devices, one live view each at 4x real time, through one plug-in instance; on 1 "
              "or 4 of them "
              "the host callback sleeps %lld ms per block\n",
              kDevices, static_cast<long long>(std::chrono::milliseconds(kSleep).count()));
  std::printf(
      "the others' longest silence over %.1f s, ms, median (min-max) of %d runs, interleaved with "
      "runs without a sleeping callback%s\n",
      window, rounds, quick ? " (quick run)" : "");
  std::printf(
      "goal: Brivane's others' longest silence <= %.0f ms with 1 and with 4 sleeping callbacks; "
      "Calmoth as measured\n",
      kGoalMs);
  bool ok = true;
  std::vector<std::unique_ptr<qorv::host::PluginLibrary>> loaded;  // stay loaded, as in a host
  for (const Plugin& p : kPlugins) {
    std::string error;
    auto site = qorv::devsim::Site::startJson(siteJson(p), error, true);
    if (!site) {
      std::fprintf(stderr, "cannot start the site: %s\n", error.c_str());
      return 1;
    }
    auto library = qorv::host::PluginLibrary::open((runDir / p.library).string(), &error);
    if (!library || !library->complete()) {
      std::fprintf(stderr, "cannot load %s: %s\n", p.library, error.c_str());
      return 1;
    }
    for (const int sleepers : {1, 4}) {
      if (quick && sleepers > 1) continue;  // the smoke run: one of each kind is enough
      qorv::bench::Samples base, slept;
      for (int r = 0; r < rounds; ++r) {
        const auto a = run(library->api(), p, *site, 0, warmup, window);
        const auto b = run(library->api(), p, *site, sleepers, warmup, window);
        if (!a || !b) {
          ok = false;
          break;
        }
        base.add(*a);
        slept.add(*b);
      }
      if (base.empty() || slept.empty()) continue;
      std::printf("  %-8s %d sleeping: %24s   none sleeping: %24s  %s\n", p.label, sleepers,
                  slept.text("%.1f").c_str(), base.text("%.1f").c_str(),
                  p.hasGoal ? qorv::bench::verdict(slept.median() <= kGoalMs) : "(no goal)");
      std::fflush(stdout);
    }
    loaded.push_back(std::move(library));
  }
  return ok ? 0 : 1;
}
