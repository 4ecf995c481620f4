// Loopback ports mapped through the P2P proxy go when nothing uses them any more: after
// failed logins, after logout, with a client that is replaced, and when two first logins
// of one device come at the same time. The ports are counted as the process's listening
// sockets (the LinkProxy stand-in listens on every port it maps).
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "calmoth_fixture.h"
#include "cmnetsdk_testing.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Listening TCP sockets of this process: the inodes in state LISTEN (0A) of
// /proc/self/net/tcp and tcp6 that one of the process's descriptors names. The tables
// list the whole network namespace, other processes' sockets too.
int listeningSockets() {
  std::set<std::string> listening;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") listening.insert(inode);
    }
  }
  int count = 0;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(fd.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0 &&
        listening.count(target.substr(8, target.size() - 9)) != 0)
      ++count;
  }
  return count;
}

// Ports close on the proxy's own thread: waits until the count is `expected`; the count
// seen last.
int listeningSocketsOnceAt(int expected) {
  int now = listeningSockets();
  for (int i = 0; i < 500 && now != expected; ++i) {
    std::this_thread::sleep_for(10ms);
    now = listeningSockets();
  }
  return now;
}

TEST_F(CalmothContract, P2PFailedLoginsAndLogoutLeaveNoPortListening) {
  const struct {
    const char* what;
    const char* deviceId;
    const char* password;
    std::function<void()> fault;
  } failures[] = {
      {"channel failing at once, three mappings", "CLM-NVR-7", "vorlu",
       [&] {
         devsim::FaultConfig refused = relayFault("relay.open", 3);
         refused.error = 3;
         site().addRelayFault(refused);
       }},
      {"device the relay does not know", "CLM-NOBODY", "vorlu", [] {}},
      {"login through the port refused", "CLM-NVR-7", "wrong", [] {}},
      {"device's server side unreachable", "CLM-IPC-7", "vorlu",
       [&] { site().setOnline("ipc", false); }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    f.fault();  // before counting: a device taken off line closes its own port
    const int before = listeningSockets();
    EXPECT_EQ(loginP2P(f.deviceId, nullptr, f.password), 0);
    EXPECT_EQ(listeningSocketsOnceAt(before), before);
  }
  const int before = listeningSockets();
  int error = 0;
  const Long handle = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(handle, 0) << error;
  EXPECT_EQ(listeningSockets(), before + 1) << "the mapped port";
  EXPECT_NE(api().Logout(handle), 0);
  EXPECT_EQ(listeningSocketsOnceAt(before), before);
}

TEST_F(CalmothContract, P2PSimultaneousFirstLoginsOfOneDeviceShareOneMapping) {
  const int before = listeningSockets();
  // The mapping connects slowly, so that the second login comes while the first maps.
  devsim::FaultConfig slow = relayFault("relay.open", 1);
  slow.delayMs = 600;
  ASSERT_TRUE(site().addRelayFault(slow));
  Long handles[2] = {0, 0};
  std::thread second([&] { handles[1] = loginP2P("CLM-NVR-7"); });
  handles[0] = loginP2P("CLM-NVR-7");
  second.join();
  ASSERT_NE(handles[0], 0);
  ASSERT_NE(handles[1], 0);
  EXPECT_EQ(requests("relay.open", "relay").size(), 1u) << "one mapping for both";
  EXPECT_EQ(listeningSockets(), before + 1);
  EXPECT_NE(api().Logout(handles[0]), 0);
  EXPECT_NE(api().Logout(handles[1]), 0);
  EXPECT_EQ(listeningSocketsOnceAt(before), before) << "the shared port goes with the last logout";
}

TEST_F(CalmothContract, P2PReplacedClientTakesItsPortsAlong) {
  const int before = listeningSockets();
  int error = 0;
  const Long first = loginP2P("CLM-NVR-7", &error);
  ASSERT_NE(first, 0) << error;
  const int oldPort = proxyPortOfLastLogin();
  ASSERT_EQ(listeningSockets(), before + 1);

  // The client loses the relay while a login asks for a device's server side, and its
  // registration afterwards is never answered: it stays offline from then on.
  devsim::FaultConfig slow = relayFault("relay.open", 1);
  slow.delayMs = 1500;  // the channel is still connecting when the server side is asked
  devsim::FaultConfig drop = relayFault("relay.state", 1);
  drop.drop = true;
  devsim::FaultConfig silent = relayFault("relay.register", 1);
  silent.silent = true;
  ASSERT_TRUE(site().addRelayFault(slow));
  ASSERT_TRUE(site().addRelayFault(drop));
  ASSERT_TRUE(site().addRelayFault(silent));
  EXPECT_EQ(loginP2P("CLM-IPC-7", &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
  // The client has noticed the loss once it registers again (and is left unanswered).
  for (int i = 0; i < 1000 && requests("relay.register", "relay").size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests("relay.register", "relay").size(), 2u);

  // The next login finds the client offline and makes a new one; the old client's port
  // goes, and only the new login's port listens.
  const Long third = loginP2P("CLM-IPC-7", &error);
  ASSERT_NE(third, 0) << error;
  EXPECT_EQ(requests("relay.register", "relay").size(), 3u)
      << "first client, its retry, the new client";
  EXPECT_EQ(listeningSocketsOnceAt(before + 1), before + 1);
  const int newPort = proxyPortOfLastLogin();
  EXPECT_NE(newPort, oldPort);

  // The first login's logout deletes nothing of the new client's.
  api().Logout(first);
  LoginDeviceInfo info{};
  const Long probe = api().LoginDevice("127.0.0.1", newPort, "admin", "vorlu", &info, &error, 0);
  EXPECT_NE(probe, 0) << "the new client's port still listens";
  if (probe != 0) api().Logout(probe);
  EXPECT_NE(api().Logout(third), 0);
  EXPECT_EQ(listeningSocketsOnceAt(before), before);
}

}  // namespace
}  // namespace qorv::test
