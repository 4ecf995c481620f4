// The RTSP server of the gateway, before it is attached to a main context.
//
// Against clients that misbehave or are hostile:
// - a request's body is bounded (kMaxRequestBodyBytes): a request announcing more is
//   answered 413 and its connection closed before any of its body is read;
// - the listen queue takes a burst of connects (kListenBacklog);
// - the RTP and RTCP sockets of a UDP client are bound to the serving address, on every
//   mount, unless the server serves every interface (0.0.0.0 or ::).
#pragma once

#include <string>

typedef struct _GstRTSPServer GstRTSPServer;

namespace qorv::host::gateway {

// Clients are served by a pool of threads (kClientThreads at most, then shared) so that one
// client whose media is being prepared (that waits for the camera's first key frame) holds
// up no other client.
inline constexpr int kClientThreads = 32;

// Players send at most a small SDP or a few parameters in a request.
inline constexpr unsigned kMaxRequestBodyBytes = 64 * 1024;

// Connects not yet accepted; the kernel caps it at net.core.somaxconn.
inline constexpr int kListenBacklog = 4096;

// A server listening on `address`:`port` (0: any free port) once its source is attached to
// a main context. `address` is an IP address or a host name; a host name's addresses are
// the ones a UDP client's sockets may be bound to.
GstRTSPServer* newRtspServer(const std::string& address, int port);

}  // namespace qorv::host::gateway
