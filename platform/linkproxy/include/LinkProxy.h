// LinkProxy: the P2P proxy client. A client connects to a relay; for a device named by
// its device ID it maps a local loopback port whose connections reach the device only
// through the relay. Every function is cdecl (the caller removes the arguments); a state
// is written through the last argument. This stand-in's relay is the simulator's, on
// 127.0.0.1 at the port QORV_LINKPROXY_RELAY_PORT names.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define LINKPROXY_CDECL __attribute__((cdecl))
#else
#define LINKPROXY_CDECL
#endif
#define LINKPROXY_API extern "C" __attribute__((visibility("default")))

#define LINKPROXY_RELAY_PORT_ENV "QORV_LINKPROXY_RELAY_PORT"
inline constexpr std::uint16_t LINKPROXY_DEFAULT_RELAY_PORT = 37100;

typedef std::intptr_t LinkProxyHandle;  // 0 = no client

enum LinkProxyClientStateValue : int {
  LINKPROXY_CLIENT_CONNECTING = 1,
  LINKPROXY_CLIENT_OFFLINE = 2,
  LINKPROXY_CLIENT_ONLINE = 3,
};
enum LinkProxyServerStateValue : int {
  LINKPROXY_SERVER_UNKNOWN = 0,
  LINKPROXY_SERVER_UNREACHABLE = 2,
  LINKPROXY_SERVER_REACHABLE = 3,
};
enum LinkProxyChannelStateValue : int {
  LINKPROXY_CHANNEL_CONNECTING = 0,
  LINKPROXY_CHANNEL_CONNECTED = 1,
  LINKPROXY_CHANNEL_FAILED = 2,
};

// A new client; 0 when none can be made. The texts and the number are the client's name,
// mode and credentials (empty texts: the defaults).
LINKPROXY_API LinkProxyHandle LINKPROXY_CDECL LinkProxyClientInitWithName(const char* name,
                                                                          int mode,
                                                                          const char* user,
                                                                          const char* password);
// 0 when the query worked; *state: LinkProxyClientStateValue.
LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientState(LinkProxyHandle client, int* state);
// 0 when the query worked; *state: LinkProxyServerStateValue for that device.
LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientServerState(LinkProxyHandle client,
                                                             const char* deviceId, int* state);
// Starts mapping a loopback port to the device; *localPort names it.
LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientAddPort(LinkProxyHandle client,
                                                         const char* deviceId,
                                                         std::uint16_t remotePort, int* localPort);
// Negative on error (no such port); *state: LinkProxyChannelStateValue.
LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientChannelState(LinkProxyHandle client, int localPort,
                                                              int* state);
LINKPROXY_API int LINKPROXY_CDECL LinkProxyClientDelPort(LinkProxyHandle client, int localPort);
