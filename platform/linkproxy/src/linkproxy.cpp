// The six LinkProxy functions over the client registry. Clients are never released by
// their users; the registry stops them (joining their threads) when the library goes.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "LinkProxy.h"
#include "client.h"

namespace {

using qorv::linkproxy::Client;

std::uint16_t relayPort() {
  if (const char* env = std::getenv(LINKPROXY_RELAY_PORT_ENV)) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && port > 0 && port <= 65535)
      return static_cast<std::uint16_t>(port);
  }
  return LINKPROXY_DEFAULT_RELAY_PORT;
}

class Registry {
 public:
  ~Registry() {
    std::map<LinkProxyHandle, std::shared_ptr<Client>> clients;
    {
      std::lock_guard lock(mutex_);
      clients.swap(clients_);
    }
    for (auto& [handle, client] : clients) client->stop();
  }

  LinkProxyHandle add(std::shared_ptr<Client> client) {
    std::lock_guard lock(mutex_);
    const LinkProxyHandle handle = next_++;
    clients_[handle] = std::move(client);
    return handle;
  }

  std::shared_ptr<Client> find(LinkProxyHandle handle) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(handle);
    return it == clients_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;  // guards clients_, next_
  std::map<LinkProxyHandle, std::shared_ptr<Client>> clients_;
  LinkProxyHandle next_ = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr auto kFirstAttemptWait = std::chrono::milliseconds(1000);

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

LINKPROXY_API LinkProxyHandle LINKPROXY_CDECL LinkProxyClientInitWithName(
    const char* name, int mode, const char* user, const char* /*password*/) {
  try {
    auto client = std::make_shared<Client>(textOf(name), mode, textOf(user), relayPort());
    client->start();
    // Like a client that connects to its server before it is handed out: online, or its
    // first attempt failed, or still waiting for an answer after a while.
    client->waitFirstAttempt(kFirstAttemptWait);
    return registry().add(std::move(client));
  } catch (...) {
    return 0;
  }
}

LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientState(LinkProxyHandle handle, int* state) {
  const auto client = registry().find(handle);
  if (!client) return -1;
  if (state) *state = client->state();
  return 0;
}

LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientServerState(LinkProxyHandle handle,
                                                             const char* deviceId, int* state) {
  const auto client = registry().find(handle);
  if (!client || !deviceId) return -1;
  const auto s = client->serverState(deviceId);
  if (!s) return -1;
  if (state) *state = *s;
  return 0;
}

LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientAddPort(LinkProxyHandle handle,
                                                         const char* deviceId,
                                                         std::uint16_t remotePort, int* localPort) {
  const auto client = registry().find(handle);
  if (!client || !deviceId) return -1;
  const auto port = client->addPort(deviceId, remotePort);
  if (!port) return -1;
  if (localPort) *localPort = *port;
  return 0;
}

LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientChannelState(LinkProxyHandle handle, int localPort,
                                                              int* state) {
  const auto client = registry().find(handle);
  if (!client) return -1;
  const auto s = client->channelState(localPort);
  if (!s) return -1;
  if (state) *state = *s;
  return 0;
}

LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientDelPort(LinkProxyHandle handle, int localPort) {
  const auto client = registry().find(handle);
  if (!client) return -1;
  return client->delPort(localPort) ? 0 : -1;
}
