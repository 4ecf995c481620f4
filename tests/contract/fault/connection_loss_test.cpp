// The device goes away while a live view, a playback and a download run: its
// connections dropped, the device taken off the network, or its process killed. The
// plug-in stays usable: every stop returns promptly and ends its callbacks, Calmoth tells
// the host of the lost connection, and a new login works once the device is back.
#include <functional>
#include <thread>

#include "fault_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectionLoss : public FaultTest {
 protected:
  // Opens the three streams on `port`, runs `loseDevice`, checks the stops, runs
  // `bringBack` and checks that the plug-in works as before.
  void runStreamsThrough(std::uint16_t port, const std::function<void()>& loseDevice,
                         const std::function<void()>& bringBack) {
    const Long h = login(port);
    ASSERT_NE(h, 0);
    const auto entry = findRecording(h, "long.rec");
    ASSERT_TRUE(entry);
    const std::pair<StreamKind, Long> streams[] = {
        {StreamKind::live, open(StreamKind::live, h)},
        {StreamKind::playback, open(StreamKind::playback, h, &*entry)},
        {StreamKind::download,
         open(StreamKind::download, h, &*entry, (folder() / "long.avi").string())},
    };
    for (const auto& [kind, handle] : streams) {
      ASSERT_NE(handle, 0) << kindName(kind);
      ASSERT_TRUE(m_recorder.waitFor([&, kind = kind, handle = handle] {
        return activity(kind, handle) >= 3;
      })) << kindName(kind)
          << " never delivered";
    }

    loseDevice();
    if (plugin().reportsDisconnect) {
      EXPECT_TRUE(m_recorder.waitFor(
          [&] {
            for (const auto& d : m_recorder.disconnects())
              if (d.handle == h) return true;
            return false;
          },
          5s))
          << "no disconnect callback";
    }
    std::this_thread::sleep_for(300ms);  // whatever the SDK does about the loss, it has begun

    for (const auto& [kind, handle] : streams) {
      SCOPED_TRACE(kindName(kind));
      const auto before = Clock::now();
      stop(kind, handle);
      EXPECT_LT(Clock::now() - before, 3s) << "the stop hung";
      EXPECT_TRUE(staysQuiet({{kind, handle}}, 200ms)) << "callbacks after the stop returned";
      EXPECT_FALSE(stop(kind, handle)) << "the stop left the handle open";
    }

    bringBack();
    const auto before = Clock::now();
    api().Logout(h);  // whatever it answers, the login goes
    EXPECT_LT(Clock::now() - before, 5s) << "the logout hung";
    expectFreshLiveView(port);
  }
};

TEST_P(ConnectionLoss, ConnectionsDropped) {
  runStreamsThrough(
      sitePort(), [&] { ASSERT_TRUE(site().dropConnections(plugin().device)); }, [] {});
}

TEST_P(ConnectionLoss, DeviceOffNetwork) {
  runStreamsThrough(
      sitePort(), [&] { ASSERT_TRUE(site().setOnline(plugin().device, false)); },
      [&] { ASSERT_TRUE(site().setOnline(plugin().device, true)); });
}

TEST_P(ConnectionLoss, DeviceProcessKilled) {
  DevsimProcess devsim(folder());
  std::string error;
  ASSERT_TRUE(devsim.start(kFaultSiteJson, error)) << error;
  const std::uint16_t port = devsim.port(plugin().device);
  ASSERT_NE(port, 0);
  runStreamsThrough(
      port, [&] { devsim.kill(); },
      [&] {
        std::string restartError;
        ASSERT_TRUE(devsim.start(kFaultSiteJson, restartError)) << restartError;
      });
}

// A device that vanishes during the login itself: the call returns in bounded time
// with an error, and the next login works.
TEST_P(ConnectionLoss, DropDuringLogin) {
  devsim::FaultConfig drop;
  drop.op = "login";
  drop.drop = true;
  drop.times = 1;
  ASSERT_TRUE(site().addFault(plugin().device, drop));
  int error = 0;
  const auto before = Clock::now();
  EXPECT_EQ(login(0, &error), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(plugin().loginWaitMs))
      << "a closed connection is no timeout";
  EXPECT_NE(error, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m_recorder.disconnects().empty()) << "a login that failed was never connected";
  expectFreshLiveView();
}

QORV_FOR_BOTH_PLUGINS(ConnectionLoss);

}  // namespace
}  // namespace qorv::test
