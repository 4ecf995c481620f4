// qorv-bench-churn: logins and live views opened and closed as fast as the device answers,
// through each plug-in in turn, with this process's RSS, threads and open descriptors
// sampled. Prints every sample, then per plug-in the ratios against the run's own
// baseline: RSS of the last quarter against the first (after warm-up), threads and
// descriptors at the peak and after the last logout against those before the loop, and
// logins per second of the last quarter against the first (a table that slows as it
// fills shows here).
//
//   qorv-bench-churn [--minutes N] [--plugin brivane|calmoth] [--workers N] [--sample-seconds S]
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "load_driver.h"

namespace {

using namespace qorv;

struct Arguments {
  double minutes = 10;
  std::string plugin;  // empty: every plug-in
  int workers = 2;
  double sampleSeconds = 10;
};

bool parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h" || !value) return false;
    ++i;
    if (arg == "--minutes")
      a.minutes = std::atof(value);
    else if (arg == "--plugin")
      a.plugin = value;
    else if (arg == "--workers")
      a.workers = std::atoi(value);
    else if (arg == "--sample-seconds")
      a.sampleSeconds = std::atof(value);
    else
      return false;
  }
  return a.minutes > 0 && a.workers > 0 && a.sampleSeconds > 0 &&
         (a.plugin.empty() || load::findPlugin(a.plugin));
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
double ratio(double value, double base) { return base > 0 ? value / base : 0; }

// The run tree: the plug-ins lie beside this program, and Calmoth finds its parser under
// the current folder.
std::filesystem::path runTree() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

bool churn(const load::PluginProfile& plugin, const Arguments& a) {
  std::string error;
  auto library = host::PluginLibrary::open((runTree() / plugin.library).string(), &error);
  if (!library || !library->complete()) {
    std::fprintf(stderr, "cannot load %s: %s\n", plugin.library.c_str(), error.c_str());
    return false;
  }
  auto site =
      devsim::Site::startJson(load::loadSiteJson(plugin, 4, 1.0, 2 * a.workers), error, true);
  if (!site) {
    std::fprintf(stderr, "cannot start the site: %s\n", error.c_str());
    return false;
  }
  load::ChurnOptions options;
  options.duration = std::chrono::milliseconds(static_cast<long long>(a.minutes * 60000));
  options.warmUp =
      std::min<std::chrono::milliseconds>(std::chrono::seconds(30), options.duration / 8);
  options.sampleEvery = std::chrono::milliseconds(static_cast<long long>(a.sampleSeconds * 1000));
  options.workers = a.workers;

  std::printf("%s: %.1f min, %d workers, %d live views per round, %d rounds per login\n",
              plugin.name.c_str(), a.minutes, options.workers, options.streams,
              options.roundsPerLogin);
  std::printf("%9s %10s %8s %8s %12s\n", "seconds", "rss MiB", "threads", "fds", "logins");
  std::fflush(stdout);
  const load::ChurnResult r =
      load::runChurn(library->api(), plugin, *site, options, [](const load::ChurnSample& s) {
        std::printf("%9.1f %10.2f %8d %8d %12llu\n", s.seconds, mib(s.figures.rssBytes),
                    s.figures.threads, s.figures.descriptors,
                    static_cast<unsigned long long>(s.cycles));
        std::fflush(stdout);
      });

  const double rssFirst = mib(r.rssFirstQuarter(options.warmUp));
  const double rssLast = mib(r.rssLastQuarter(options.warmUp));
  const double rateFirst = r.rateFirstQuarter(options.warmUp);
  const double rateLast = r.rateLastQuarter(options.warmUp);
  const int base = r.baseline.threads + r.harnessThreads;
  std::printf("%s: %llu logins, %llu live views, %llu failures\n", plugin.name.c_str(),
              static_cast<unsigned long long>(r.cycles),
              static_cast<unsigned long long>(r.streamsOpened),
              static_cast<unsigned long long>(r.failures));
  for (const auto& text : r.failureTexts) std::printf("  failure: %s\n", text.c_str());
  std::printf("%-34s %12s %12s %8s\n", "figure", "baseline", "measured", "ratio");
  const auto row = [](const char* what, double baseline, double measured) {
    std::printf("%-34s %12.2f %12.2f %7.3fx\n", what, baseline, measured,
                ratio(measured, baseline));
  };
  row("rss MiB, last vs first quarter", rssFirst, rssLast);
  row("threads, peak vs idle + harness", base, r.peakThreads());
  row("threads after last logout", r.baseline.threads, r.afterLogout.threads);
  row("threads after Qorv_UnInitSDK", r.beforeInit.threads, r.afterUninit.threads);
  row("fds, peak vs idle", r.baseline.descriptors, r.peakDescriptors());
  row("fds after last logout", r.baseline.descriptors, r.afterLogout.descriptors);
  row("fds after Qorv_UnInitSDK", r.beforeInit.descriptors, r.afterUninit.descriptors);
  row("logins/s, last vs first quarter", rateFirst, rateLast);
  std::fflush(stdout);
  return r.failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  if (!parse(argc, argv, a)) {
    std::fprintf(stderr, "usage: qorv-bench-churn [--minutes N (10)] [--plugin brivane|calmoth] "
                         "[--workers N (2)] [--sample-seconds S (10)]\n");
    return 2;
  }
  if (::chdir(runTree().c_str()) != 0) {
    std::perror("chdir to the run tree");
    return 1;
  }
  // The plug-ins' diagnostics would drown the table.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  bool ok = true;
  for (const auto& plugin : load::plugins())
    if (a.plugin.empty() || a.plugin == plugin.name) ok = churn(plugin, a) && ok;
  return ok ? 0 : 1;
}
