// qorv-bench-scale: one qorv-devsim process (its own process, as a site runs) serves N
// devices (1,000 by default), each with a scheduled alarm; K worker processes (4 by
// default; one Brivane instance has 1,000 handles for logins and live views together) each
// log in to their share, arm alarms and open one live view per device at real-time pace,
// then count what every device brings in for a window. Measured, per round:
//   - the time to log in all devices: each worker's (median and spread over the workers)
//     and the wall time until the last worker is done;
//   - resident memory of the simulator per device (VmRSS after the logins against its
//     RSS before any login; the simulator is started afresh for every round) and of the
//     workers per device (after the live views against after InitSDK);
//   - CPU of the simulator and of the workers per device over the window (utime + stime);
//   - stalled and late live views (see worker.h) and the alarms that arrived.
// The baseline is the same with plain wire readers in the same K worker processes (same
// logins, alarm subscriptions and live requests on the wire, frames only cut and
// counted), interleaved round by round with the plug-in's.
//
//   qorv-bench-scale [--quick] [--devices N] [--workers K] [--seconds S] [--rounds R]
//                    [--site-threads T]   (the simulator's io threads, 2 as a site's default)
//   (QORV_BENCH_QUICK=1 as --quick: 40 devices, 2 workers, one short round each)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/quick_mode.h"
#include "bench/samples.h"
#include "child_process.h"
#include "devsim/process_limits.h"
#include "worker.h"

namespace {

namespace fs = std::filesystem;
using qorv::bench::ChildProcess;
using qorv::bench::Samples;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using std::chrono::seconds;

constexpr double kAlarmEverySeconds = 2.0;

struct Options {
  int devices = 1000;
  int workers = 4;
  double seconds = 10;
  int rounds = 5;
  bool quick = false;
  int siteThreads = 2;
};

// What one round of one side measured.
struct Round {
  double simStart = 0;  // s until the simulator's devices listen
  double loginWall = 0;
  std::vector<double> workerLogins;
  double simRssIdleKiB = 0;
  double simRssAfterKiB = 0;
  double simCores = 0;
  double workerRssKiB = 0;  // summed over the workers
  double workerCores = 0;
  double bytesPerSecond = 0;  // all devices
  int failedLogins = 0, failedLive = 0, stalled = 0, late = 0;
  std::uint64_t alarms = 0;
  double window = 0;
};

// ---- the site -------------------------------------------------------------------------

std::string siteJson(int devices, int threads) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < devices; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "dev%04d", i);
    list.push_back({{"name", name},
                    {"family", "brivane"},
                    {"typeCode", 20},
                    {"maxSessions", 2},
                    {"users", {{{"name", "admin"}, {"password", "x"}}}},
                    {"analogChannels", 1},
                    {"firstAnalogChannel", 1},
                    {"alarms",
                     {{{"everyMs", static_cast<int>(kAlarmEverySeconds * 1000)},
                       {"firstMs", 500 + (i * 7) % 2000},
                       {"type", 3},
                       {"channels", {0}}}}}});
  }
  return nlohmann::json{{"name", "scale"}, {"threads", threads}, {"devices", list}}.dump();
}

// Starts the simulator on the site file; its devices' ports in the file's order.
std::optional<ChildProcess> startSimulator(const fs::path& runDir, const fs::path& site,
                                           std::vector<int>& ports, double& startSeconds) {
  const auto start = Clock::now();
  auto sim = ChildProcess::spawn(
      {(runDir / "qorv-devsim").string(), "--config", site.string(), "--json", "--quiet"});
  if (!sim) return std::nullopt;
  const auto line = sim->readLine(std::chrono::seconds(60));
  startSeconds = Seconds(Clock::now() - start).count();
  if (!line) return std::nullopt;
  const auto started = nlohmann::json::parse(*line, nullptr, false);
  if (!started.is_object()) return std::nullopt;
  for (const auto& d : started["devices"]) ports.push_back(d.value("port", 0));
  return sim;
}

// ---- one round ------------------------------------------------------------------------

std::vector<ChildProcess> startWorkers(const std::string& mode, const fs::path& runDir,
                                       const std::vector<int>& ports, const Options& o) {
  std::vector<ChildProcess> workers;
  const std::size_t share = (ports.size() + o.workers - 1) / o.workers;
  for (std::size_t from = 0; from < ports.size(); from += share) {
    std::vector<std::string> argv{(runDir / "qorv-bench-scale").string(),
                                  "--worker",
                                  mode,
                                  "--library",
                                  (runDir / "libbrivane.so").string(),
                                  "--seconds",
                                  std::to_string(o.seconds)};
    for (std::size_t i = from; i < std::min(ports.size(), from + share); ++i)
      argv.push_back(std::to_string(ports[i]));
    if (auto w = ChildProcess::spawn(argv)) workers.push_back(std::move(*w));
  }
  return workers;
}

// Sends `command` to every worker and reads each one's answer, which must begin with `word`.
bool everyWorker(std::vector<ChildProcess>& workers, const char* command, const char* word,
                 std::chrono::seconds timeout, std::vector<std::string>& answers) {
  answers.clear();
  if (command)
    for (auto& w : workers)
      if (!w.send(command)) return false;
  for (auto& w : workers) {
    const auto line = w.readLine(timeout);
    if (!line || line->rfind(word, 0) != 0) {
      std::fprintf(stderr, "worker %d: no \"%s\" answer\n", static_cast<int>(w.pid()), word);
      return false;
    }
    answers.push_back(line->substr(std::strlen(word)));
  }
  return true;
}

void addResults(const std::vector<std::string>& answers, Round& r) {
  for (const auto& a : answers) {
    std::istringstream in(a);
    double cpu = 0, window = 0, rssBefore = 0, rssNow = 0;
    int stalled = 0, late = 0;
    std::uint64_t bytes = 0, alarms = 0;
    in >> cpu >> window >> rssBefore >> rssNow >> stalled >> late >> bytes >> alarms;
    r.workerCores += cpu / window;
    r.workerRssKiB += rssNow - rssBefore;
    r.stalled += stalled;
    r.late += late;
    r.bytesPerSecond += bytes / window;
    r.alarms += alarms;
    r.window = window;
  }
}

std::optional<Round> runRound(const std::string& mode, const fs::path& runDir, const fs::path& site,
                              const Options& o) {
  Round r;
  std::vector<int> ports;
  auto simulator = startSimulator(runDir, site, ports, r.simStart);
  if (!simulator || ports.size() != static_cast<std::size_t>(o.devices)) {
    std::fprintf(stderr, "the simulator did not start its %d devices\n", o.devices);
    return std::nullopt;
  }
  const pid_t sim = simulator->pid();
  auto workers = startWorkers(mode, runDir, ports, o);
  std::vector<std::string> answers;
  if (workers.size() != static_cast<std::size_t>(o.workers) ||
      !everyWorker(workers, nullptr, "ready", seconds(60), answers))
    return std::nullopt;
  r.simRssIdleKiB = qorv::bench::residentKiB(sim);
  const auto loginStart = Clock::now();
  if (!everyWorker(workers, "login", "logged ", seconds(300), answers)) return std::nullopt;
  r.loginWall = Seconds(Clock::now() - loginStart).count();
  for (const auto& a : answers) {
    std::istringstream in(a);
    double s = 0;
    int logins = 0, live = 0;
    in >> s >> logins >> live;
    r.workerLogins.push_back(s);
    r.failedLogins += logins;
    r.failedLive += live;
  }
  r.simRssAfterKiB = qorv::bench::residentKiB(sim);
  std::this_thread::sleep_for(seconds(1));  // every live view under way
  const double cpu0 = qorv::bench::cpuSeconds(sim);
  const auto windowStart = Clock::now();
  if (!everyWorker(workers, "window", "result ", seconds(static_cast<int>(o.seconds) + 60),
                   answers))
    return std::nullopt;
  r.simCores = (qorv::bench::cpuSeconds(sim) - cpu0) / Seconds(Clock::now() - windowStart).count();
  addResults(answers, r);
  bool clean = true;
  for (auto& w : workers) clean = w.send("stop") && clean;
  for (auto& w : workers) clean = w.finish(false) == 0 && clean;
  if (!clean) std::fprintf(stderr, "%s: a worker did not end cleanly\n", mode.c_str());
  if (simulator->finish(true) != 0) {
    std::fprintf(stderr, "the simulator did not stop cleanly\n");
    clean = false;
  }
  return clean ? std::optional<Round>(r) : std::nullopt;
}

// ---- the report -----------------------------------------------------------------------

struct Side {
  Samples simStart, simIdle, loginWall, workerLogin, simRss, simCpu, workerRss, workerCpu, rate;
  int failedLogins = 0, failedLive = 0, stalled = 0, late = 0;
  std::uint64_t alarms = 0;
  double alarmWindows = 0;  // device-seconds of window, for the expected alarm count
  void add(const Round& r, int devices) {
    simStart.add(r.simStart);
    simIdle.add(r.simRssIdleKiB / 1024);
    loginWall.add(r.loginWall);
    for (const double s : r.workerLogins) workerLogin.add(s);
    simRss.add((r.simRssAfterKiB - r.simRssIdleKiB) / devices);
    simCpu.add(r.simCores * 1000 / devices);
    workerRss.add(r.workerRssKiB / devices);
    workerCpu.add(r.workerCores * 1000 / devices);
    rate.add(r.bytesPerSecond / devices / 1000);
    failedLogins += r.failedLogins;
    failedLive += r.failedLive;
    stalled += r.stalled;
    late += r.late;
    alarms += r.alarms;
    alarmWindows += r.window * devices;
  }
};

void printRow(const char* what, const Samples& plugin, const Samples& plain, const char* format) {
  std::printf("  %-42s %24s %24s %7.2fx\n", what, plugin.text(format).c_str(),
              plain.text(format).c_str(),
              plain.median() > 0 ? plugin.median() / plain.median() : 0.0);
}

void printReport(const Side& plugin, const Side& plain, const Options& o) {
  std::printf("  %-42s %24s %24s %8s\n", "median (min-max)", "Brivane", "plain wire readers",
              "ratio");
  printRow("simulator start until all listen, s", plugin.simStart, plain.simStart, "%.2f");
  printRow("simulator RSS before any login, MiB", plugin.simIdle, plain.simIdle, "%.1f");
  printRow("login of all devices, wall s", plugin.loginWall, plain.loginWall, "%.2f");
  printRow("login of one worker's share, s", plugin.workerLogin, plain.workerLogin, "%.2f");
  printRow("simulator RSS per device, KiB", plugin.simRss, plain.simRss, "%.1f");
  printRow("simulator CPU per device, millicores", plugin.simCpu, plain.simCpu, "%.3f");
  printRow("workers' RSS per device, KiB", plugin.workerRss, plain.workerRss, "%.1f");
  printRow("workers' CPU per device, millicores", plugin.workerCpu, plain.workerCpu, "%.3f");
  printRow("live data per device, kB/s", plugin.rate, plain.rate, "%.1f");
  for (const auto* side : {&plugin, &plain})
    std::printf("  %-20s failed logins %d, failed live views %d, stalled %d, late %d; alarms %llu "
                "(%.0f due)\n",
                side == &plugin ? "Brivane:" : "plain wire readers:", side->failedLogins,
                side->failedLive, side->stalled, side->late,
                static_cast<unsigned long long>(side->alarms),
                side->alarmWindows / kAlarmEverySeconds);
  const bool met = plugin.failedLogins + plugin.failedLive + plugin.stalled + plugin.late == 0;
  std::printf("goal: all %d devices logged in and streaming at real time through Brivane, none "
              "stalled or late: %s\n",
              o.devices, qorv::bench::verdict(met));
}

Options parse(int argc, char** argv) {
  Options o;
  o.quick = qorv::bench::quickMode(argc, argv);
  if (o.quick) o = {40, 2, 2.0, 1, true};
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--devices")
      o.devices = std::atoi(argv[++i]);
    else if (a == "--workers")
      o.workers = std::atoi(argv[++i]);
    else if (a == "--seconds")
      o.seconds = std::atof(argv[++i]);
    else if (a == "--rounds")
      o.rounds = std::atoi(argv[++i]);
    else if (a == "--site-threads")
      o.siteThreads = std::atoi(argv[++i]);
  }
  o.devices = std::max(1, o.devices);
  o.workers = std::clamp(o.workers, 1, o.devices);
  o.rounds = std::max(1, o.rounds);
  return o;
}

int run(const Options& o) {
  std::error_code ec;
  const fs::path runDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  char dirTemplate[] = "/tmp/qorv-bench-scale.XXXXXX";
  if (!::mkdtemp(dirTemplate)) return 1;
  const fs::path dir = dirTemplate;
  std::ofstream(dir / "site.json") << siteJson(o.devices, o.siteThreads);
  std::printf("%d devices in one qorv-devsim, %d worker processes, a %.1f s window, %d round(s) "
              "of each side interleaved%s\n",
              o.devices, o.workers, o.seconds, o.rounds, o.quick ? " (quick run)" : "");
  std::fflush(stdout);
  Side plugin, plain;
  bool ok = true;
  for (int round = 0; round < o.rounds && ok; ++round)
    for (const char* mode : {"plugin", "plain"}) {
      const auto r = runRound(mode, runDir, dir / "site.json", o);
      if (!r) {
        std::fprintf(stderr, "round %d (%s) failed\n", round + 1, mode);
        ok = false;
        break;
      }
      (std::strcmp(mode, "plugin") == 0 ? plugin : plain).add(*r, o.devices);
    }
  fs::remove_all(dir, ec);
  if (!ok) return 1;
  printReport(plugin, plain, o);
  return plugin.failedLogins + plugin.failedLive + plain.failedLogins + plain.failedLive == 0 ? 0
                                                                                              : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--worker") == 0) return qorv::bench::scale::workerMain(argc, argv);
  qorv::devsim::raiseOpenFileLimit();
  return run(parse(argc, argv));
}
