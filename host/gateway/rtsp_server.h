// The RTSP server of the gateway, before it is attached to a main context.
#pragma once

#include <string>

typedef struct _GstRTSPServer GstRTSPServer;

namespace qorv::host::gateway {

// Clients are served by a pool of threads (kClientThreads at most, then shared) so that one
// client whose media is being prepared (that waits for the camera's first key frame) holds
// up no other client.
inline constexpr int kClientThreads = 32;

// A server listening on `address`:`port` (0: any free port) once its source is attached to
// a main context.
GstRTSPServer* newRtspServer(const std::string& address, int port);

}  // namespace qorv::host::gateway
