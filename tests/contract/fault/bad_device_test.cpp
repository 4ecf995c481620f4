// Devices that answer junk, answer nothing, stall, or that the disk cannot keep up
// with; and for Calmoth a relay that goes away during a P2P login. Each call returns
// within the plug-in's timeouts, the host hears what the plug-in promises, and a fresh
// login and live view work afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fault_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

devsim::FaultConfig fault(const char* op) {
  devsim::FaultConfig f;
  f.op = op;
  return f;
}

// How long a call took.
template <class F>
std::chrono::milliseconds timed(F&& call) {
  const auto before = Clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
}

class BadDevice : public FaultTest {};

// A frame the client cannot cut (junk bytes, or a size above the wire's limit) closes
// that connection: the call it answered fails, the session ends as if dropped.
TEST_P(BadDevice, JunkOnTheWireEndsOnlyThatConnection) {
  for (const char* junk : {"wire", "oversize"}) {
    SCOPED_TRACE(junk);
    devsim::FaultConfig atLogin = fault("login");
    atLogin.garbage = junk;
    atLogin.times = 1;
    ASSERT_TRUE(site().addFault(plugin().device, atLogin));
    int error = 0;
    const auto took = timed([&] { EXPECT_EQ(login(0, &error), 0); });
    EXPECT_LT(took, std::chrono::milliseconds(plugin().loginWaitMs)) << "junk is no timeout";
    EXPECT_NE(error, 0);

    // Mid-session, while a live view runs.
    const Long h = login();
    ASSERT_NE(h, 0);
    const Long live = open(StreamKind::live, h);
    ASSERT_NE(live, 0);
    ASSERT_TRUE(m_recorder.waitForBlocks(live, 3));
    devsim::FaultConfig atKeyFrame = fault("live.keyframe");
    atKeyFrame.garbage = junk;
    atKeyFrame.times = 1;
    ASSERT_TRUE(site().addFault(plugin().device, atKeyFrame));
    const std::size_t disconnects = m_recorder.disconnects().size();
    EXPECT_FALSE(api().MakeKeyFrame(h, 0, 0));
    if (plugin().reportsDisconnect) {
      EXPECT_TRUE(
          m_recorder.waitFor([&] { return m_recorder.disconnects().size() > disconnects; }, 5s));
    }
    EXPECT_LT(timed([&] { stop(StreamKind::live, live); }), 3s);
    EXPECT_TRUE(staysQuiet({{StreamKind::live, live}}));
    api().Logout(h);
    expectFreshLiveView();
  }
}

// Junk between the media frames of a stream (noise, a broken header, a header claiming
// an oversize payload): live data still reaches the host, and a download still completes
// into a file an independent reader accepts.
TEST_P(BadDevice, JunkInTheMediaIsCarriedOrSkipped) {
  devsim::FaultConfig live = fault("live.open");
  live.garbage = "media";
  ASSERT_TRUE(site().addFault(plugin().device, live));
  const Long h = login();
  ASSERT_NE(h, 0);
  const Long lh = open(StreamKind::live, h);
  ASSERT_NE(lh, 0);
  EXPECT_TRUE(m_recorder.waitForBlocks(lh, 30));
  EXPECT_TRUE(stop(StreamKind::live, lh));

  const auto entry = findRecording(h, "short.rec");
  ASSERT_TRUE(entry);
  devsim::FaultConfig download = fault(plugin().downloadOp);
  download.garbage = "media";
  ASSERT_TRUE(site().addFault(plugin().device, download));
  const fs::path target = folder() / "junk.avi";
  const Long d = open(StreamKind::download, h, &*entry, target.string());
  ASSERT_NE(d, 0);
  EXPECT_TRUE(m_recorder.waitFor([&] { return downloadDone(d); }, 10s))
      << "the download never completed";
  EXPECT_TRUE(stop(StreamKind::download, d));
  EXPECT_GT(fs::file_size(target), 0u);
  if (std::system("command -v ffprobe >/dev/null 2>&1") == 0) {
    const std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                              target.string() + "' 2>/dev/null | grep -q h264";
    // Brivane writes the device's raw stream, which ffprobe does not read.
    if (plugin().completesAtTotal) {
      EXPECT_EQ(std::system(probe.c_str()), 0) << "not a readable AVI file";
    }
  }
  EXPECT_NE(api().Logout(h), 0);
  expectFreshLiveView();
}

// A device that takes a request and never answers: the call fails after the timeout the
// plug-in set, not before and not much later.
TEST_P(BadDevice, SilentDeviceTimesOutAsTheTimingsSay) {
  const auto wait = std::chrono::milliseconds(plugin().loginWaitMs);
  const auto answerWait = std::chrono::milliseconds(plugin().answerWaitMs);
  devsim::FaultConfig silentLogin = fault("login");
  silentLogin.silent = true;
  silentLogin.times = 1;
  ASSERT_TRUE(site().addFault(plugin().device, silentLogin));
  int error = 0;
  const auto loginTook = timed([&] { EXPECT_EQ(login(0, &error), 0); });
  EXPECT_EQ(error, kErrTimeout);
  EXPECT_GE(loginTook, wait - 100ms);
  EXPECT_LT(loginTook, wait + 1500ms);

  const Long h = login();
  ASSERT_NE(h, 0);
  devsim::FaultConfig silentOpen = fault("live.open");
  silentOpen.silent = true;
  silentOpen.times = 1;
  ASSERT_TRUE(site().addFault(plugin().device, silentOpen));
  const auto openTook = timed([&] { EXPECT_LE(open(StreamKind::live, h), 0); });
  EXPECT_GE(openTook, answerWait - 100ms);
  EXPECT_LT(openTook, answerWait + 1500ms);

  const Long live = open(StreamKind::live, h);
  ASSERT_GT(live, 0);
  ASSERT_TRUE(m_recorder.waitForBlocks(live, 3));
  devsim::FaultConfig silentClose = fault("live.close");
  silentClose.silent = true;
  silentClose.times = 1;
  ASSERT_TRUE(site().addFault(plugin().device, silentClose));
  // An unanswered stop fails and leaves the live view as it was, so the host can try again.
  bool stopped = false;
  EXPECT_LT(timed([&] { stopped = stop(StreamKind::live, live); }), answerWait + 1500ms);
  if (!stopped) {
    if (plugin().failedStopKeepsDelivering) {
      EXPECT_TRUE(m_recorder.waitForBlocks(live, m_recorder.stream(live).blocks + 3));
    } else {
      EXPECT_TRUE(staysQuiet({{StreamKind::live, live}}));
    }
    EXPECT_TRUE(stop(StreamKind::live, live)) << "the second try";
  }
  EXPECT_TRUE(staysQuiet({{StreamKind::live, live}}));
  api().Logout(h);
  site().clearFaults(plugin().device);
  expectFreshLiveView();
}

// A download whose device goes quiet part-way: it never completes (Calmoth marks it
// stalled once), and the host's stop ends it at once.
TEST_P(BadDevice, StalledDownloadStopsCleanly) {
  const Long h = login();
  ASSERT_NE(h, 0);
  const auto entry = findRecording(h, "long.rec");
  ASSERT_TRUE(entry);
  devsim::FaultConfig stall = fault(plugin().downloadOp);
  stall.stall = true;
  stall.stallAfterBlocks = 4;
  ASSERT_TRUE(site().addFault(plugin().device, stall));
  const Long d = open(StreamKind::download, h, &*entry, (folder() / "stall.raw").string());
  ASSERT_NE(d, 0);
  ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.progress(d).empty(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(downloadDone(d));
  if (plugin().completesAtTotal) {
    int stalls = 0;
    for (const auto& p : m_recorder.progress(d)) stalls += p.position == -1;
    EXPECT_EQ(stalls, 1) << "the watchdog's mark reaches the host once";
  }
  EXPECT_LT(timed([&] { EXPECT_TRUE(stop(StreamKind::download, d)); }), 2s);
  EXPECT_TRUE(staysQuiet({{StreamKind::download, d}}));
  EXPECT_NE(api().Logout(h), 0);
  expectFreshLiveView();
}

// Downloading onto a full disk: Calmoth reports -2 and goes on; Brivane's SDK gives up
// the file and the download never completes. Either way the stop ends it.
TEST_P(BadDevice, FullDiskDownload) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full cannot be written here";
  const Long h = login();
  ASSERT_NE(h, 0);
  const auto entry = findRecording(h, "short.rec");
  ASSERT_TRUE(entry);
  const Long d = open(StreamKind::download, h, &*entry, "/dev/full");
  ASSERT_NE(d, 0);
  if (plugin().completesAtTotal) {
    EXPECT_TRUE(m_recorder.waitFor([&] {
      for (const auto& p : m_recorder.progress(d))
        if (p.position == -2) return true;
      return false;
    })) << "no disk-full report";
    EXPECT_TRUE(m_recorder.waitFor([&] { return downloadDone(d); }))
        << "the download goes on after a failed write";
  } else {
    // The device's transfer takes about half a second; no completion follows it.
    ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.progress(d).empty(); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(downloadDone(d));
  }
  EXPECT_TRUE(stop(StreamKind::download, d));
  EXPECT_TRUE(staysQuiet({{StreamKind::download, d}}));
  EXPECT_NE(api().Logout(h), 0);
}

QORV_FOR_BOTH_PLUGINS(BadDevice);

// Calmoth only: the relay drops a P2P login's connection at each of its steps. The
// login fails with "cannot be reached" in bounded time and works once the relay behaves.
class RelayLoss : public FaultTest {};

TEST_P(RelayLoss, RelayGoneDuringP2PLogin) {
  for (const char* op : {"relay.open", "relay.connect"}) {
    SCOPED_TRACE(op);
    devsim::FaultConfig drop = fault(op);
    drop.drop = true;
    site().addRelayFault(drop);
    LoginDeviceInfo info{};
    int error = 0;
    Long h = 0;
    const auto took = timed([&] {
      h = api().LoginDevice("CLM-FAULT-1", 0, "admin", plugin().password, &info, &error, 1);
    });
    EXPECT_EQ(h, 0);
    EXPECT_NE(error, 0);
    EXPECT_LT(took, 10s);
    site().clearRelayFaults();
    h = api().LoginDevice("CLM-FAULT-1", 0, "admin", plugin().password, &info, &error, 1);
    ASSERT_NE(h, 0) << "no P2P login once the relay is back, error " << error;
    const Long live = open(StreamKind::live, h);
    ASSERT_GT(live, 0);
    EXPECT_TRUE(m_recorder.waitForBlocks(live, 3));
    EXPECT_TRUE(stop(StreamKind::live, live));
    EXPECT_NE(api().Logout(h), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, RelayLoss, ::testing::Values(kCalmoth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::test
