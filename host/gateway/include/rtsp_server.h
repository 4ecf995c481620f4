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
#include <thread>

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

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

// A server's main loop on a thread of its own, listening from attach() on. The
// destructor ends the loop (from inside it: a quit before the loop ran would be undone)
// and joins the thread; the server itself stays the caller's.
class ServerLoop {
 public:
  ServerLoop();
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Listens and starts the thread; the bound port, or 0 with `error` and
  // `addressInUse` set when the server cannot listen.
  int attach(GstRTSPServer* server, std::string& error, bool& addressInUse);
  GMainContext* context() const { return m_context; }

 private:
  GMainContext* m_context;
  GMainLoop* m_loop;
  std::thread m_thread;
};

}  // namespace qorv::host::gateway
