// qorv-host serve: every camera stream of the served devices as an RTSP mount,
// rtsp://HOST:PORT/<plugin>/<device>/<channel>/<main|sub>, H.264 and PCMA.
//
// Each device runs on its own (device_runner.h): login, re-login, live views. A mount
// opens its live view when a client's media is set up, shares it among its clients (each
// with a media of its own, starting at a key frame) and closes it `linger` after the last
// one left. A view that delivers nothing for `stallTimeout` gives its clients
// end-of-stream and the device logs in again. A client of a configured device that is
// not logged in is answered 503; only a path of no device is 404.
//
// Threads: GStreamer's RTSP server accepts on its own main loop thread and serves its
// clients on a pool of threads; those only attach and detach sinks and wake a runner.
// run()'s thread is the supervisor: stalls, lost connections, figures, the device list.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appsrc_sink.h"
#include "device_runner.h"
#include "gateway_events.h"
#include "live_feed.h"
#include "mount_factory.h"
#include "rtsp_server.h"
#include "served_device.h"
#include "session.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GstRTSPClient GstRTSPClient;

namespace qorv::host::gateway {

struct GatewaySettings {
  std::string address = "127.0.0.1";
  int port = 8554;  // 0: the system picks one
  std::chrono::milliseconds linger{3000};
  std::chrono::milliseconds stallTimeout{3000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
  // Per-mount figures this often (0: never).
  std::chrono::milliseconds statsEvery{0};
  // Sees every unit a mount's view cuts, with the arrival of the callback that completed
  // it, on the delivering thread (for measurements; must not block).
  std::function<void(const std::string& path, const media::MediaUnit& unit,
                     SteadyClock::time_point arrival)>
      unitObserver;
};

class RtspGateway {
 public:
  RtspGateway(GatewaySettings settings, EventSink events);
  ~RtspGateway();
  RtspGateway(const RtspGateway&) = delete;
  RtspGateway& operator=(const RtspGateway&) = delete;

  // Starts the RTSP server and a runner per device (loading each plug-in once); throws
  // cli::Failure when a plug-in does not load or the address cannot be listened on
  // (exit kExitCannotListen).
  void start(const std::vector<ServedDevice>& devices);
  int boundPort() const { return m_boundPort; }
  // Supervises until `stop()` returns true (checked every 100 ms); `tick` runs on this
  // thread between checks (it may call apply()). Then every view is stopped, the clients
  // get end-of-stream, the devices log out and the server ends. The sessions call
  // Qorv_UnInitSDK when the gateway is destroyed.
  void run(const std::function<bool()>& stop, const std::function<void()>& tick = {});
  // run()'s thread: serve `devices` from now on. Devices gone or changed are logged out
  // and their mounts removed; new or changed ones log in; unchanged ones keep their
  // mounts and clients (one refused for its credentials tries again).
  void apply(const std::vector<ServedDevice>& devices);

 private:
  std::shared_ptr<DeviceRunner> newRunner(const ServedDevice& served);
  std::string url(const std::string& path) const;
  void superviseOnce(SteadyClock::time_point now);
  void reportFigures(SteadyClock::time_point now);
  void stopRunners(std::vector<std::shared_ptr<DeviceRunner>> runners);
  // The server's threads: 503 for a mount of a configured device that is not logged in.
  int admit(GstRTSPClient* client, const std::string& path);
  static void QORV_CALLBACK onDisconnect(Long login, const char* address, int port, UserValue user);
  static void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer self);
  static int onPreRequest(GstRTSPClient* client, void* context, gpointer self);
  static void onClientClosed(GstRTSPClient* client, gpointer self);

  GatewaySettings m_settings;
  EventSink m_events;
  std::unique_ptr<RunnerContext> m_context;
  std::map<std::string, std::unique_ptr<cli::Session>> m_sessions;  // by plug-in path

  // Guards m_runners; run()'s thread changes it, the server's threads read it.
  mutable std::mutex m_runnersMutex;
  std::vector<std::shared_ptr<DeviceRunner>> m_runners;

  std::mutex m_lostMutex;
  std::vector<Long> m_lostLogins;  // from the disconnect callback

  // run()'s thread only: the figures at the last report, by mount.
  std::map<std::string, FeedFigures> m_lastFigures;
  SteadyClock::time_point m_lastReport{};

  GstRTSPServer* m_server = nullptr;
  std::unique_ptr<ServerLoop> m_serverLoop;
  int m_boundPort = 0;
};

}  // namespace qorv::host::gateway
