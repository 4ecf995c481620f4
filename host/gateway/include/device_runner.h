// One served device on a thread of its own: its login and re-login with a growing
// backoff, its mounts, and every plug-in call of its live views (open, key frame, stop).
// A device whose login or view hangs holds up nobody else.
//
// A login the device refuses for its credentials is not tried again by itself (each try
// would count towards the device's lock-out) until retryCredentials() (the device file
// read again). Any other failure is tried again after the backoff. A live view the
// plug-in refuses fails the clients waiting for it and makes the device log in again.
//
// Threads: the runner's own thread makes every plug-in call. The RTSP server's threads
// attach and detach sinks and wake() it; the gateway's supervisor calls lose(),
// endStalledViews() and figures(). None of those makes a plug-in call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_events.h"
#include "live_feed.h"
#include "served_device.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GstRTSPMediaFactory GstRTSPMediaFactory;

namespace qorv::host::gateway {

struct GatewaySettings;

// What the runners share with the gateway; outlives them.
struct RunnerContext {
  const GatewaySettings& settings;
  GstRTSPServer* server;
  EventSink events;
  std::function<std::string(const std::string& path)> url;  // rtsp://ADDRESS:PORT<path>
};

class DeviceRunner : public std::enable_shared_from_this<DeviceRunner> {
 public:
  enum class State { connecting, loggedIn, offline, credentialsRefused };

  DeviceRunner(ServedDevice served, cli::Session& session, std::string family,
               const RunnerContext& context);
  // stop() first.
  ~DeviceRunner();
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  void start();
  // Asks the thread to end; join() waits for it: every view stopped (clients get
  // end-of-stream), logged out, the mounts removed from the server.
  void requestStop();
  void join();

  // Any thread.
  void wake();
  // The device is lost (its stream stalled, its connection dropped): views stopped,
  // logged out, logging in again after the backoff.
  void lose(std::string why);
  // The device file was read again with this device unchanged: a login refused for its
  // credentials is tried once more.
  void retryCredentials();
  State state() const { return m_state.load(); }
  Long login() const { return m_login.load(); }
  const ServedDevice& served() const { return m_served; }
  const std::string& family() const { return m_family; }
  // "/<plugin>/<device>/": every mount of the device starts so.
  const std::string& pathPrefix() const { return m_prefix; }
  // Whether `path` is one of the device's mounts (none before its first login).
  bool hasMount(const std::string& path) const;

  // The supervisor: ends the clients of views that stalled, and loses the device then.
  void endStalledViews(SteadyClock::time_point now);
  struct MountFigures {
    std::string path;
    bool open = false;
    FeedFigures figures;
  };
  std::vector<MountFigures> figures() const;

 private:
  struct Mount {
    std::string path;
    LiveFeed* feed = nullptr;  // kept by the session until after UnInitSDK
  };

  void loop();
  void step();
  void tryLogin();
  enum class Retry { now, afterBackoff };
  void handleLoss(const std::string& why, Retry retry);
  void refused(const Mount& mount, int error);
  void serviceMounts(SteadyClock::time_point now);
  void failWaitingClients(const std::string& why);
  void addMounts(int channels);
  void installFactory(const Mount& mount);
  void removeMounts();
  void shutdown();
  void setState(State state, const std::string& reason);

  const ServedDevice m_served;
  cli::Session& m_session;
  const std::string m_family;
  const std::string m_prefix;
  const RunnerContext& m_context;
  std::thread m_thread;

  // Written by the runner's thread, read anywhere.
  std::atomic<State> m_state{State::connecting};
  std::atomic<Long> m_login{0};

  // Guards the requests from other threads.
  std::mutex m_mutex;
  std::condition_variable m_wakeup;
  bool m_woken = false;
  bool m_stopping = false;
  std::optional<std::string> m_lostBecause;
  bool m_retryCredentials = false;

  // Guards m_mounts; the runner's thread adds and removes, others read.
  mutable std::mutex m_mountsMutex;
  std::vector<Mount> m_mounts;

  // The runner's thread only.
  bool m_mounted = false;
  std::chrono::milliseconds m_backoff{0};
  SteadyClock::time_point m_nextAttempt{};
  std::string m_offlineReason;
  bool m_retriedRefusal = false;               // since a view last opened
  std::optional<cli::ChannelLayout> m_layout;  // with the last login's channel count
};

}  // namespace qorv::host::gateway
