// qorv-host serve: every camera stream of the served devices as an RTSP mount,
// rtsp://HOST:PORT/<plugin>/<device>/<channel>/<main|sub>, H.264 and PCMA.
//
// A mount opens its live view when the first client's media is set up, shares it among
// clients and closes it `linger` after the last one left. A device that stops
// delivering (no unit for `stallTimeout`, or the plug-in's disconnect callback) gives its
// clients end-of-stream; the gateway logs out and in again with a growing backoff, and
// the mounts serve new clients once the device is back.
//
// Threads: GStreamer's RTSP server accepts on its own main loop thread and serves its
// clients on a pool of threads; those only attach and detach sinks (and wake the
// housekeeping); every plug-in call is made by run()'s thread (the housekeeping loop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appsrc_sink.h"
#include "live_feed.h"
#include "rtsp_server.h"
#include "session.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GstRTSPMediaFactory GstRTSPMediaFactory;
typedef struct _GstRTSPMedia GstRTSPMedia;
typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace qorv::host::gateway {

struct ServedDevice {
  std::string name;      // the mount's <device>: the device file's name, or "default"
  std::string plugin;    // a plug-in name or path
  cli::ConnectionOptions connection;
  int adapterId = -1;
};

struct GatewaySettings {
  std::string address = "127.0.0.1";
  int port = 8554;  // 0: the system picks one
  std::chrono::milliseconds linger{3000};
  std::chrono::milliseconds stallTimeout{3000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
  // Sees every unit a mount's view cuts, with the arrival of the callback that completed
  // it, on the delivering thread (for measurements; must not block).
  std::function<void(const std::string& path, const media::MediaUnit& unit,
                     SteadyClock::time_point arrival)>
      unitObserver;
};

// A mount's media: the pipeline every mount serves (H.264 and PCMA from two appsrc
// elements), shared among its clients.
std::string mountLaunchLine();
GstRTSPMediaFactory* newMountFactory();
// The sink that feeds a media of such a factory (at its "media-configure").
std::shared_ptr<AppsrcSink> sinkOfMedia(GstRTSPMedia* media);

class RtspGateway {
 public:
  using Log = std::function<void(const std::string&)>;

  RtspGateway(GatewaySettings settings, Log log);
  ~RtspGateway();
  RtspGateway(const RtspGateway&) = delete;
  RtspGateway& operator=(const RtspGateway&) = delete;

  // Loads the plug-ins (one session each) and starts the RTSP server; throws
  // cli::Failure when a plug-in does not load or the port cannot be bound.
  void start(const std::vector<ServedDevice>& devices);
  int boundPort() const { return m_boundPort; }
  // Housekeeping until `stop()` returns true (checked every 100 ms and whenever a client
  // comes); then every view is stopped, the clients get end-of-stream, and the server
  // ends. The sessions log out and call Qorv_UnInitSDK when the gateway is destroyed.
  void run(const std::function<bool()>& stop);
  // From any thread: housekeeping runs now instead of at its next tick (a client came and
  // waits for its view to open and for a key frame).
  void wake();

  struct Mount;
  struct Device;

 private:
  void housekeep();
  void tryLogin(Device& device);
  void loseDevice(Device& device, const std::string& why);
  void addMounts(Device& device);
  void installFactory(Mount& mount);
  std::string url(const Mount& mount) const;
  static void QORV_CALLBACK onDisconnect(Long login, const char* address, int port,
                                         UserValue user);

  GatewaySettings m_settings;
  Log m_log;
  std::map<std::string, std::unique_ptr<cli::Session>> m_sessions;  // by plug-in
  std::vector<std::unique_ptr<Device>> m_devices;
  std::vector<std::unique_ptr<Mount>> m_mounts;
  std::mutex m_lostMutex;
  std::vector<Long> m_lostLogins;  // from the disconnect callback
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeSignal;
  bool m_wakeRequested = false;  // under m_wakeMutex

  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GstRTSPServer* m_server = nullptr;
  std::thread m_loopThread;
  int m_boundPort = 0;
};

}  // namespace qorv::host::gateway
