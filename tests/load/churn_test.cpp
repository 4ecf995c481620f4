// About a minute of churn through each plug-in: two host threads log in and out and start
// and stop live views, while the process's memory, threads and descriptors are sampled.
// Nothing may fail, nothing may be left behind once the last login is gone, and memory
// stays flat once warmed up.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "load_driver.h"

namespace qorv::test {
namespace {

using load::PluginProfile;

constexpr int kWorkers = 2;
// Threads a login may own while it is open, by design: BRNetSDK and cmnetsdk each run one
// callback thread per login.
constexpr int kThreadsPerLogin = 1;
// Descriptors: both ends of the login's connection, and one more while the previous
// connection of the same worker is still closing on the device's side.
constexpr int kDescriptorsPerLogin = 3;
// RSS may wander by this much between the first and the last quarter, plus a tenth.
constexpr std::uint64_t kRssSlack = 4u << 20;

class Churn : public ::testing::TestWithParam<PluginProfile> {};

TEST_P(Churn, LeavesNoThreadDescriptorOrMemoryBehind) {
  const PluginProfile& plugin = GetParam();
  std::string error;
  auto library = host::PluginLibrary::open(runPath(plugin.library), &error);
  ASSERT_NE(library, nullptr) << error;
  auto site =
      devsim::Site::startJson(load::loadSiteJson(plugin, 4, 1.0, 2 * kWorkers), error, true);
  ASSERT_NE(site, nullptr) << error;

  load::ChurnOptions options;
  options.duration = std::chrono::seconds(55);
  options.warmUp = std::chrono::seconds(8);
  options.workers = kWorkers;
  options.pause = std::chrono::milliseconds(10);  // CI runs other tests beside this one
  const load::ChurnResult r = load::runChurn(library->api(), plugin, *site, options);

  EXPECT_EQ(r.failures, 0u) << ::testing::PrintToString(r.failureTexts);
  EXPECT_GT(r.cycles, 100u) << "too few logins to say anything";
  EXPECT_LE(r.peakThreads(), r.baseline.threads + r.harnessThreads + kWorkers * kThreadsPerLogin)
      << "more threads than the open logins account for";
  EXPECT_LE(r.peakDescriptors(), r.baseline.descriptors + kWorkers * kDescriptorsPerLogin)
      << "more descriptors than the open logins account for";
  // Back where it was (fewer is no leak: the baseline may catch a connection closing).
  EXPECT_LE(r.afterLogout.threads, r.baseline.threads) << "threads left after the last logout";
  EXPECT_LE(r.afterLogout.descriptors, r.baseline.descriptors)
      << "descriptors left after the last logout";
  EXPECT_LE(r.afterUninit.threads, r.beforeInit.threads) << "threads left after Qorv_UnInitSDK";
  EXPECT_LE(r.afterUninit.descriptors, r.beforeInit.descriptors)
      << "descriptors left after Qorv_UnInitSDK";
  if (!load::memorySanitized()) {
    const std::uint64_t first = r.rssFirstQuarter(options.warmUp);
    const std::uint64_t last = r.rssLastQuarter(options.warmUp);
    EXPECT_LE(last, first + first / 10 + kRssSlack)
        << "RSS grew from " << first / 1024 << " KiB to " << last / 1024 << " KiB over " << r.cycles
        << " logins and " << r.streamsOpened << " live views";
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Churn, ::testing::ValuesIn(load::plugins()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qorv::test
