// Logins through the P2P proxy (LinkProxy over the site's relay), and device discovery.
#include <thread>

#include "calmoth_fixture.h"
#include "cmnetsdk_testing.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CalmothContract, P2PLoginReachesTheDeviceThroughTheRelayAndAgainAfterLogout) {
  int error = 12345;
  const Long first = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(first, 0) << error;
  EXPECT_EQ(requests("relay.register", "relay").size(), 1u)
      << "the first P2P login makes the client";
  EXPECT_EQ(requests("relay.connect", "relay").size(), 1u);
  EXPECT_EQ(requests("login").size(), 1u) << "the device saw the login, through the relay";
  const int mapped = proxyPortOfLastLogin();
  EXPECT_GT(mapped, 0);
  EXPECT_NE(mapped, port("nvr")) << "the plug-in never learns the device's own port";
  // The login works like a direct one.
  const Long live = api().StartRealPlay(first, 0, 0, nullptr, &CallbackRecorder::onStream,
                                        m_recorder.user(), &error);
  ASSERT_GT(live, 0);
  EXPECT_TRUE(m_recorder.waitForBlocks(live, 2));
  EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);

  // Log out (the port goes) and in again: a new port, the same client.
  EXPECT_NE(api().Logout(first), 0);
  const Long second = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(second, 0) << error;
  EXPECT_NE(proxyPortOfLastLogin(), mapped);
  EXPECT_EQ(requests("relay.open", "relay").size(), 2u);
  EXPECT_EQ(requests("relay.register", "relay").size(), 1u) << "an online client is kept";
  EXPECT_NE(api().Logout(second), 0);
}

TEST_F(CalmothContract, P2PChannelFailingAtOnceIsTriedThreeTimes) {
  devsim::FaultConfig refused = relayFault("relay.open", 3);
  refused.error = 3;
  ASSERT_TRUE(site().addRelayFault(refused));
  int error = 0;
  EXPECT_EQ(loginP2P("CLM-NVR-7", &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
  EXPECT_EQ(requests("relay.open", "relay").size(), 3u);
  EXPECT_TRUE(requests("login").empty());
  // The fault is used up: the next P2P login maps a port and succeeds.
  EXPECT_NE(loginP2P("CLM-NVR-7", &error), 0) << error;
}

TEST_F(CalmothContract, P2PUnknownDeviceAndUnreachableServerFail) {
  int error = 0;
  EXPECT_EQ(loginP2P("CLM-NOBODY", &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
  ASSERT_TRUE(site().setOnline("ipc", false));
  EXPECT_EQ(loginP2P("CLM-IPC-7", &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
  EXPECT_TRUE(requests("login", "ipc").empty());
}

TEST_F(CalmothContract, P2PFailedLoginThroughThePortReleasesIt) {
  int error = 0;
  EXPECT_EQ(loginP2P("CLM-NVR-7", &error, "wrong"), 0);
  EXPECT_EQ(error, kErrWrongPassword) << "the device's own answer, through the proxy";
  const int released = proxyPortOfLastLogin();
  ASSERT_GT(released, 0);
  // Nothing listens on the port any more.
  LoginDeviceInfo info{};
  EXPECT_EQ(api().LoginDevice("127.0.0.1", released, "admin", "vorlu", &info, &error, 0), 0);
  EXPECT_EQ(error, kErrUnreachable);
  // The next P2P login of the device maps a new port.
  EXPECT_NE(loginP2P("CLM-NVR-7", &error), 0) << error;
  EXPECT_NE(proxyPortOfLastLogin(), released);
}

TEST_F(CalmothContract, P2PLoginOfADeviceStillLoggedInSharesItsPort) {
  int error = 0;
  const Long first = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(first, 0) << error;
  const int mapped = proxyPortOfLastLogin();
  ASSERT_GT(mapped, 0);
  // Logged in again before the logout: the device's mapped port, no new mapping.
  const Long second = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(second, 0) << error;
  EXPECT_NE(second, first);
  EXPECT_EQ(proxyPortOfLastLogin(), mapped);
  EXPECT_EQ(requests("relay.open", "relay").size(), 1u);
  // A failed login through the shared port does not take it from the logins using it.
  EXPECT_EQ(loginP2P("CLM-NVR-7", &error, "wrong"), 0);
  EXPECT_EQ(error, kErrWrongPassword);
  EXPECT_EQ(proxyPortOfLastLogin(), mapped);
  LoginDeviceInfo info{};
  const Long probe = api().LoginDevice("127.0.0.1", mapped, "admin", "vorlu", &info, &error, 0);
  EXPECT_NE(probe, 0) << "the port still listens";
  EXPECT_NE(api().Logout(probe), 0);
  const Long live = api().StartRealPlay(first, 0, 0, nullptr, &CallbackRecorder::onStream,
                                        m_recorder.user(), &error);
  ASSERT_GT(live, 0);
  EXPECT_TRUE(m_recorder.waitForBlocks(live, 2)) << "the first login's connection survived";
  EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);
  EXPECT_TRUE(m_recorder.disconnects().empty());
  // The newer login goes first: the port stays for the older one, whose connection lives on.
  EXPECT_NE(api().Logout(second), 0);
  const Long again = api().StartRealPlay(first, 0, 0, nullptr, &CallbackRecorder::onStream,
                                         m_recorder.user(), &error);
  ASSERT_GT(again, 0) << error;
  EXPECT_TRUE(m_recorder.waitForBlocks(again, 2)) << "the port went with the newer login";
  EXPECT_NE(api().StopRealPlay(again, 0, 0), 0);
  EXPECT_TRUE(m_recorder.disconnects().empty());
  // The port goes with the device's last login.
  EXPECT_NE(api().Logout(first), 0);
  EXPECT_EQ(api().LoginDevice("127.0.0.1", mapped, "admin", "vorlu", &info, &error, 0), 0);
  EXPECT_EQ(error, kErrUnreachable);
}

TEST_F(CalmothContract, P2PSlowChannelStillConnects) {
  devsim::FaultConfig slow = relayFault("relay.open", 1);
  slow.delayMs = 1200;
  ASSERT_TRUE(site().addRelayFault(slow));
  int error = 0;
  EXPECT_NE(loginP2P("CLM-NVR-7", &error), 0) << error;
  EXPECT_EQ(requests("relay.open", "relay").size(), 1u) << "one mapping, polled until it connected";
}

TEST_F(CalmothContract, P2PClientThatStaysOfflineIsReplaced) {
  // The first client never comes online: its login fails, and the next login, finding it
  // still offline after its wait, makes a new one.
  devsim::FaultConfig silent = relayFault("relay.register", 1);
  silent.silent = true;
  ASSERT_TRUE(site().addRelayFault(silent));
  int error = 0;
  EXPECT_EQ(loginP2P("CLM-NVR-7", &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
  EXPECT_NE(loginP2P("CLM-NVR-7", &error), 0) << error;
  EXPECT_EQ(requests("relay.register", "relay").size(), 2u);
}

TEST_F(CalmothContract, DiscoveryClassesCredentialsAndNoIpv6) {
  std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
  std::memset(found.data(), 0x6B, found.size() * sizeof(DevSearchInfo));
  int count = -1;
  ASSERT_TRUE(api().SearchDevice(found.data(), &count, 300));
  const struct {
    const char* device;
    int deviceClass;
  } expected[] = {{"nvr", kClassNvr}, {"ipc", kClassIpc}, {"hvr", kClassHvr},  {"nvs", kClassNvr},
                  {"dvr", kClassDvr}, {"mix", kClassHvr}, {"lower", kClassDvr}};
  ASSERT_EQ(count, static_cast<int>(std::size(expected))) << "the IPv6 device is not listed";
  for (const auto& e : expected) {
    SCOPED_TRACE(e.device);
    const auto it = std::find_if(found.begin(), found.begin() + count,
                                 [&](const DevSearchInfo& d) { return d.port == port(e.device); });
    ASSERT_NE(it, found.begin() + count);
    EXPECT_EQ(it->deviceClass, e.deviceClass);
    EXPECT_EQ(it->adapterId, 3);
    EXPECT_STREQ(it->ipAddress, "127.0.0.1");
    EXPECT_STREQ(it->name, "127.0.0.1");
    EXPECT_STREQ(it->userName, "admin");
    EXPECT_STREQ(it->password, "vorlu");
    // Every byte Calmoth does not write is zero: neither the host's 0x6B nor a stale or
    // uninitialised byte of the adapter's own table.
    const auto zeroFrom = [&](const char* field, std::size_t size) {
      const std::size_t used = strnlen(field, size);
      return std::all_of(field + used, field + size, [](char ch) { return ch == 0; });
    };
    EXPECT_TRUE(zeroFrom(it->name, sizeof it->name));
    EXPECT_TRUE(zeroFrom(it->ipAddress, sizeof it->ipAddress));
    EXPECT_TRUE(zeroFrom(it->userName, sizeof it->userName));
    EXPECT_TRUE(zeroFrom(it->password, sizeof it->password));
    EXPECT_TRUE(zeroFrom(it->macAddress, sizeof it->macAddress));
    EXPECT_TRUE(std::all_of(std::begin(it->reserved276), std::end(it->reserved276),
                            [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(found[count].port, 0x6B6B6B6B) << "nothing beyond the count is written";
  const auto nvr = std::find_if(found.begin(), found.begin() + count,
                                [&](const DevSearchInfo& d) { return d.port == port("nvr"); });
  EXPECT_STREQ(nvr->macAddress, "02:43:4c:00:07:01");
}

}  // namespace
}  // namespace qorv::test
