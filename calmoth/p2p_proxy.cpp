// Logging in through the P2P proxy: one LinkProxy client per plug-in maps a loopback port
// to a device named by its device ID; cmnetsdk then logs in at 127.0.0.1 on that port.
// P2P logins and logouts block the host's calling thread while the proxy connects.
#include <QDebug>
#include <QMutexLocker>

#include <cstdio>
#include <cstring>
#include <vector>

#include <windows.h>

#include "LinkProxy.h"
#include "SDKCalmothConnect.h"

// LinkProxy is bound by name. The references are weak so that the plug-in still loads
// where the proxy library is not installed; a P2P login then finds no client and fails.
#pragma weak LinkProxyClientInitWithName
#pragma weak LinkProxyClientState
#pragma weak LinkProxyClientServerState
#pragma weak LinkProxyClientAddPort
#pragma weak LinkProxyClientChannelState
#pragma weak LinkProxyClientDelPort

using namespace qorv;

namespace {

constexpr int kReadyPolls = 11;
constexpr int kMappingAttempts = 3;
constexpr int kChannelPolls = 21;
constexpr DWORD kPollIntervalMs = 500;
constexpr int kClientMode = 1;

bool proxyLibraryPresent() {
  return &LinkProxyClientInitWithName && &LinkProxyClientState && &LinkProxyClientServerState &&
         &LinkProxyClientAddPort && &LinkProxyClientChannelState && &LinkProxyClientDelPort;
}

void deletePort(std::intptr_t client, int localPort) {
  if (proxyLibraryPresent() && localPort > 0) LinkProxyClientDelPort(client, localPort);
}

}  // namespace

SDKCalmothConnect::P2PDevice SDKCalmothConnect::newP2PDevice() {
  P2PDevice record;
  std::memset(&record, 0, sizeof(record));
  record.state = kP2PNew;
  return record;
}

std::mutex& SDKCalmothConnect::P2PLoginGate(const char* deviceId) {
  QMutexLocker lock(&m_p2pMutex);
  std::unique_ptr<std::mutex>& gate = m_p2pLoginGates[deviceId];
  if (!gate) gate = std::make_unique<std::mutex>();
  return *gate;
}

int SDKCalmothConnect::FindP2PDevice(const char* deviceId, P2PDevice* record) {
  QMutexLocker lock(&m_p2pMutex);
  auto it = m_p2pDevices.find(deviceId);
  if (it == m_p2pDevices.end()) return -1;
  *record = it->second;
  return 0;
}

void SDKCalmothConnect::StoreP2PDevice(const char* deviceId, const P2PDevice& record) {
  QMutexLocker lock(&m_p2pMutex);
  m_p2pDevices[deviceId] = record;
}

int SDKCalmothConnect::WaitProxyClientReady(std::intptr_t client) {
  int state = 0;
  for (int poll = 0; poll < kReadyPolls; ++poll) {
    LinkProxyClientState(client, &state);
    if (state == LINKPROXY_CLIENT_ONLINE) return 0;
    Sleep(kPollIntervalMs);
  }
  return -1;
}

int SDKCalmothConnect::AddProxyPort(std::intptr_t client, const char* deviceId) {
  for (int attempt = 0; attempt < kMappingAttempts; ++attempt) {
    int localPort = 0;
    int state = 0;
    bool clientChecked = false;
    bool serverChecked = false;
    LinkProxyClientAddPort(client, deviceId, 0, &localPort);
    // A mapping that did not connect is deleted before anything else is tried: its
    // loopback port would stay open for nobody.
    const auto abandon = [&] {
      deletePort(client, localPort);
      return -1;
    };
    for (int poll = 0; poll < kChannelPolls; ++poll) {
      if (LinkProxyClientChannelState(client, localPort, &state) < 0) return abandon();
      if (state == LINKPROXY_CHANNEL_FAILED) break;
      if (state == LINKPROXY_CHANNEL_CONNECTED) return localPort;
      if (!clientChecked) {
        if (LinkProxyClientState(client, &state) != 0 || state != LINKPROXY_CLIENT_ONLINE)
          return abandon();
        clientChecked = true;
      }
      if (!serverChecked) {
        if (LinkProxyClientServerState(client, deviceId, &state) != 0 ||
            state != LINKPROXY_SERVER_REACHABLE)
          return abandon();
        serverChecked = true;
      }
      Sleep(kPollIntervalMs);
    }
    abandon();  // failed or timed out: the next attempt asks for a new one
  }
  return -1;
}

void SDKCalmothConnect::DeleteProxyPort(int localPort) {
  std::intptr_t client = 0;
  {
    QMutexLocker lock(&m_p2pMutex);
    const auto it = m_proxyPorts.find(localPort);
    if (it == m_proxyPorts.end()) return;
    client = it->second;
    m_proxyPorts.erase(it);
  }
  deletePort(client, localPort);
}

void SDKCalmothConnect::DeleteProxyPortsOf(std::intptr_t client) {
  std::vector<int> ports;
  {
    QMutexLocker lock(&m_p2pMutex);
    for (auto it = m_proxyPorts.begin(); it != m_proxyPorts.end();) {
      if (it->second == client) {
        ports.push_back(it->first);
        it = m_proxyPorts.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const int port : ports) deletePort(client, port);
}

bool SDKCalmothConnect::ProxyPortMapped(int localPort) {
  QMutexLocker lock(&m_p2pMutex);
  return m_proxyPorts.count(localPort) != 0;
}

int SDKCalmothConnect::ConnectThroughProxy(const char* deviceId, int* port, P2PDevice* record,
                                           bool* mapped) {
  *mapped = false;
  // A device still logged in through the proxy shares the port it has, while that port
  // is mapped (a replaced client took its ports along).
  const bool inUse = record->state >= kP2PMapped && record->state <= 2 &&
                     record->loginHandle != 0 && record->localPort > 0 &&
                     ProxyPortMapped(record->localPort);
  if (inUse) {
    *port = record->localPort;
    return 0;
  }

  std::intptr_t client = 0;
  std::intptr_t replaced = 0;
  {
    // Serialised, so that logins at the same time create one client, not two.
    QMutexLocker lock(&m_proxyClientMutex);
    client = m_hsHandle;
    if (!proxyLibraryPresent()) {
      client = 0;
    } else if (client == 0 || WaitProxyClientReady(client) != 0) {
      replaced = client;
      client = LinkProxyClientInitWithName("", kClientMode, "", "");
      m_hsHandle = client;
    }
  }
  // A client that stayed offline maps nothing any more: its ports go with it. LinkProxy
  // has no call that ends a client itself.
  if (replaced != 0) DeleteProxyPortsOf(replaced);
  if (client == 0) {
    qDebug("m_hsHandle error");
    return -1;
  }

  const int p = AddProxyPort(client, deviceId);
  int result = 0;
  if (p >= 1) {
    {
      QMutexLocker lock(&m_p2pMutex);
      m_proxyPorts[p] = client;
    }
    *port = static_cast<std::uint16_t>(p);
    record->localPort = *port;
    record->state = kP2PMapped;
    std::memset(record->deviceId, 0, sizeof(record->deviceId));
    std::strncpy(record->deviceId, deviceId, sizeof(record->deviceId) - 1);
    *mapped = true;
  } else {
    qDebug("nReturn error %d", p);
    result = p < 0 ? p : -1;
  }
  std::printf("the port is :%d\n", record->localPort);
  std::fflush(stdout);
  return result;
}

void SDKCalmothConnect::finishP2PLogin(const char* deviceId, Long loginHandle, int port,
                                       bool mapped, P2PDevice record) {
  if (loginHandle != 0) {
    record.loginHandle = loginHandle;
    QMutexLocker lock(&m_p2pMutex);
    m_p2pDevices[record.deviceId] = record;
    m_p2pLogins[loginHandle] = record.deviceId;
    return;
  }
  // A port shared with the device's existing login stays with that login.
  if (!mapped) return;
  record.state = kP2PLoginFailed;
  record.localPort = 0;
  DeleteProxyPort(port);
  StoreP2PDevice(deviceId, record);
}

void SDKCalmothConnect::releaseP2PLogin(Long loginHandle) {
  int port = 0;
  {
    QMutexLocker lock(&m_p2pMutex);
    const auto login = m_p2pLogins.find(loginHandle);
    if (login == m_p2pLogins.end()) return;  // not a login through the proxy
    const std::string deviceId = login->second;
    m_p2pLogins.erase(login);
    const auto device = m_p2pDevices.find(deviceId);
    if (device == m_p2pDevices.end()) return;
    P2PDevice& record = device->second;
    // Another login of the device still uses the port: it stays, and the record names
    // that login from now on.
    for (const auto& [handle, id] : m_p2pLogins) {
      if (id == deviceId) {
        record.loginHandle = static_cast<std::int32_t>(handle);
        return;
      }
    }
    port = record.localPort;
    record.localPort = 0;
    record.loginHandle = 0;  // state stays mapped: the next login maps anew
  }
  if (port != 0) DeleteProxyPort(port);
}
