// LinkProxy over the simulator's relay: a client comes online, maps a loopback port to a
// device named by its device ID, and connections to that port reach the device only
// through the relay; every way the mapping can fail shows as its state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "LinkProxy.h"
#include "devsim/site.h"
#include "qorv_sdk_client/client.h"

namespace {

using namespace std::chrono_literals;
using qorv::devsim::FaultConfig;
using qorv::devsim::Site;

constexpr const char* kSiteJson = R"({
  "relayPort": 0,
  "devices": [
    {"name": "nvr", "family": "calmoth", "serial": "CLM-P2P-1", "typeCode": 31,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 2}
  ]
})";

// Polls `read` until it gives `wanted`, at most `limit`; the last value read.
int pollUntil(const std::function<int()>& read, int wanted, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int value = read();
  while (value != wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    value = read();
  }
  return value;
}

class LinkProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    site = Site::startJson(kSiteJson, error, true);
    ASSERT_TRUE(site) << error;
    ::setenv(LINKPROXY_RELAY_PORT_ENV, std::to_string(site->relayPort()).c_str(), 1);
  }

  LinkProxyHandle onlineClient() {
    const LinkProxyHandle client = LinkProxyClientInitWithName("", 1, "", "");
    EXPECT_NE(client, 0);
    EXPECT_EQ(clientState(client), LINKPROXY_CLIENT_ONLINE);
    return client;
  }
  static int clientState(LinkProxyHandle client, int wanted = LINKPROXY_CLIENT_ONLINE) {
    return pollUntil(
        [client] {
          int state = -1;
          return LinkProxyClientState(client, &state) == 0 ? state : -1;
        },
        wanted);
  }
  static int channelState(LinkProxyHandle client, int port, int wanted) {
    return pollUntil(
        [client, port] {
          int state = -1;
          return LinkProxyClientChannelState(client, port, &state) == 0 ? state : -1;
        },
        wanted);
  }
  static int serverState(LinkProxyHandle client, const char* id) {
    int state = -1;
    return LinkProxyClientServerState(client, id, &state) == 0 ? state : -1;
  }

  std::unique_ptr<Site> site;
};

TEST_F(LinkProxyTest, MappedPortReachesTheDeviceOnlyThroughTheRelay) {
  const LinkProxyHandle client = onlineClient();
  EXPECT_EQ(serverState(client, "CLM-P2P-1"), LINKPROXY_SERVER_REACHABLE);

  int localPort = 0;
  ASSERT_EQ(LinkProxyClientAddPort(client, "CLM-P2P-1", 0, &localPort), 0);
  ASSERT_GT(localPort, 0);
  EXPECT_NE(localPort, site->port("nvr"));
  EXPECT_EQ(channelState(client, localPort, LINKPROXY_CHANNEL_CONNECTED),
            LINKPROXY_CHANNEL_CONNECTED);

  // A wire client on the mapped port talks to the device as if it were local.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  qorv::sdk_client::Transport error{};
  qorv::wire::HelloAck ack;
  auto wire = qorv::sdk_client::WireClient::connect(
      io, "127.0.0.1", static_cast<std::uint16_t>(localPort), 2s, "test", error, &ack);
  ASSERT_TRUE(wire) << static_cast<int>(error);
  wire->start([](const qorv::wire::FrameView&) {}, [](const std::string&) {});
  EXPECT_EQ(ack.device, "nvr");
  EXPECT_TRUE(
      wire->request<qorv::wire::Op::login>(qorv::wire::Credentials{"admin", "vorlu"}, 2s).ok());
  EXPECT_EQ(site->log().find("relay", "relay.connect").size(), 1u);
  ASSERT_EQ(site->log().find("nvr", "login").size(), 1u);

  // Deleting the port ends its connections and the port itself.
  EXPECT_EQ(LinkProxyClientDelPort(client, localPort), 0);
  EXPECT_EQ(pollUntil([&] { return wire->closed() ? 1 : 0; }, 1), 1);
  int state = 0;
  EXPECT_LT(LinkProxyClientChannelState(client, localPort, &state), 0);
  EXPECT_LT(LinkProxyClientDelPort(client, localPort), 0);
  wire.reset();
  work.reset();
  io.stop();
  ioThread.join();
}

TEST_F(LinkProxyTest, EveryMappingFailureShowsInTheStates) {
  struct Case {
    const char* name;
    const char* deviceId;
    std::function<void(Site&)> arrange;
    int server;  // LinkProxyClientServerState, -1 = the query fails
  };
  const Case cases[] = {
      {"unknown device", "CLM-NOBODY", [](Site&) {}, LINKPROXY_SERVER_UNKNOWN},
      {"server side unreachable", "CLM-P2P-1", [](Site& s) { s.setOnline("nvr", false); },
       LINKPROXY_SERVER_UNREACHABLE},
      {"channel failing at once", "CLM-P2P-1",
       [](Site& s) {
         FaultConfig f;
         f.op = "relay.open";
         f.error = 3;
         s.addRelayFault(f);
       },
       LINKPROXY_SERVER_REACHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*site);
    const LinkProxyHandle client = onlineClient();
    EXPECT_EQ(serverState(client, c.deviceId), c.server);
    int localPort = 0;
    ASSERT_EQ(LinkProxyClientAddPort(client, c.deviceId, 0, &localPort), 0);
    EXPECT_EQ(channelState(client, localPort, LINKPROXY_CHANNEL_FAILED), LINKPROXY_CHANNEL_FAILED);
    EXPECT_EQ(LinkProxyClientDelPort(client, localPort), 0);
  }
}

TEST_F(LinkProxyTest, SlowChannelConnectsLate) {
  FaultConfig f;
  f.op = "relay.open";
  f.delayMs = 700;
  site->addRelayFault(f);
  const LinkProxyHandle client = onlineClient();
  int localPort = 0;
  ASSERT_EQ(LinkProxyClientAddPort(client, "CLM-P2P-1", 0, &localPort), 0);
  const auto start = std::chrono::steady_clock::now();
  int state = -1;
  EXPECT_EQ(LinkProxyClientChannelState(client, localPort, &state), 0);
  EXPECT_EQ(state, LINKPROXY_CHANNEL_CONNECTING);
  EXPECT_EQ(channelState(client, localPort, LINKPROXY_CHANNEL_CONNECTED),
            LINKPROXY_CHANNEL_CONNECTED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(LinkProxyTest, ClientThatNeverComesOnlineMapsNothing) {
  FaultConfig f;
  f.op = "relay.register";
  f.silent = true;
  f.times = 1;
  site->addRelayFault(f);
  const LinkProxyHandle client = LinkProxyClientInitWithName("", 1, "", "");
  ASSERT_NE(client, 0);
  ASSERT_TRUE(site->log().waitFor("relay", "relay.register", 2s));
  int state = -1;
  ASSERT_EQ(LinkProxyClientState(client, &state), 0);
  EXPECT_EQ(state, LINKPROXY_CLIENT_CONNECTING);
  EXPECT_LT(LinkProxyClientServerState(client, "CLM-P2P-1", &state), 0);
  int localPort = 0;
  ASSERT_EQ(LinkProxyClientAddPort(client, "CLM-P2P-1", 0, &localPort), 0);
  EXPECT_EQ(channelState(client, localPort, LINKPROXY_CHANNEL_FAILED), LINKPROXY_CHANNEL_FAILED);

  // The next client registers: the fault was for one registration.
  EXPECT_EQ(clientState(LinkProxyClientInitWithName("", 1, "", "")), LINKPROXY_CLIENT_ONLINE);
}

TEST_F(LinkProxyTest, NoRelayMeansOfflineAndUnknownHandlesAreRefused) {
  ::setenv(LINKPROXY_RELAY_PORT_ENV, "1", 1);  // nothing listens there
  const LinkProxyHandle client = LinkProxyClientInitWithName("", 1, "", "");
  ASSERT_NE(client, 0);
  EXPECT_EQ(clientState(client, LINKPROXY_CLIENT_OFFLINE), LINKPROXY_CLIENT_OFFLINE);

  int value = 0;
  for (const LinkProxyHandle bad : {LinkProxyHandle{0}, LinkProxyHandle{999999}}) {
    EXPECT_LT(LinkProxyClientState(bad, &value), 0);
    EXPECT_LT(LinkProxyClientServerState(bad, "CLM-P2P-1", &value), 0);
    EXPECT_LT(LinkProxyClientAddPort(bad, "CLM-P2P-1", 0, &value), 0);
    EXPECT_LT(LinkProxyClientChannelState(bad, 1, &value), 0);
    EXPECT_LT(LinkProxyClientDelPort(bad, 1), 0);
  }
}

}  // namespace
