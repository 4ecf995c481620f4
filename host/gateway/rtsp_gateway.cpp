/*
 * Serves the devices' streams over RTSP. start() brings the server up, then makes one DeviceRunner
 * per device on a plug-in session shared by path; run() supervises the runners until told to stop,
 * and apply() swaps them when the device list changes. Client requests arrive on the server's
 * threads and pass through admit(), which looks up the runner owning the path. The runner list is
 * shared between those threads and the supervisor under m_runnersMutex, which is released before
 * runners are started, stopped or supervised. Plug-in disconnects are queued and handled at the
 * next supervisor pass.
 */
#include "rtsp_gateway.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <filesystem>

#include "exit_codes.h"
#include "failure.h"
#include "gst_support.h"
#include "output.h"

namespace qorv::host::gateway {

namespace {

// The pause between two passes of run(): a stop request or a lost login is noticed after at most
// this long plus the time the pass itself takes.
constexpr auto kSupervisorTick = std::chrono::milliseconds(100);

// What the gateway notes of a client: who it is and the mount it asked for (said once).
struct ClientNote {
  // Guards `mount`, which request and close handlers touch. `peer` is filled in before those
  // handlers are connected and does not change afterwards.
  std::mutex mutex;
  std::string peer;
  std::string mount;  // empty until its first DESCRIBE or SETUP
};

// The client's address with its port where the socket can tell it; the bare IP when it cannot, and
// "?" without a connection.
std::string peerOf(GstRTSPClient* client) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  if (!connection) return "?";
  std::string peer = gst_rtsp_connection_get_ip(connection);
  if (GSocket* socket = gst_rtsp_connection_get_read_socket(connection)) {
    if (GSocketAddress* address = g_socket_get_remote_address(socket, nullptr)) {
      if (G_IS_INET_SOCKET_ADDRESS(address)) {
        // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
        // 50000 becomes "[::1]:50000".
        if (peer.find(':') != std::string::npos) peer = "[" + peer + "]";
        peer +=
            ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)));
      }
      // g_socket_get_remote_address hands over a reference, unlike the socket getter, whose result
      // stays the connection's.
      g_object_unref(address);
    }
  }
  return peer;
}

// "/brivane/lobby/0/main/stream=0" -> "/brivane/lobby/0/main".
std::string mountOfPath(std::string path) {
  // A SETUP names one stream of the mount, a DESCRIBE the mount itself; cutting the suffix and
  // trailing slashes gives both the same name. A lone "/" is kept.
  if (const auto at = path.find("/stream="); at != std::string::npos) path.erase(at);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

RtspGateway::RtspGateway(GatewaySettings settings, EventSink events)
    : m_settings(std::move(settings)), m_events(std::move(events)) {}

// The order matters: runners work with the sessions and the server, so they are joined first; then
// the loop thread ends, the server reference goes, and the sessions last. After run() the runner
// list is already empty and the first step does nothing.
RtspGateway::~RtspGateway() {
  stopRunners(std::move(m_runners));
  m_serverLoop.reset();
  if (m_server) g_object_unref(m_server);
  m_sessions.clear();
}

std::string RtspGateway::url(const std::string& path) const {
  return "rtsp://" + m_settings.address + ":" + std::to_string(m_boundPort) + path;
}

void RtspGateway::start(const std::vector<ServedDevice>& devices) {
  std::string why;
  if (!initGstreamer(why)) throw cli::Failure(cli::kExitCallFailed, "GStreamer: " + why);

  m_server = newRtspServer(m_settings.address, m_settings.port);
  // Connected before the server is attached, so that no client can be accepted without its note
  // and its request handlers.
  g_signal_connect(m_server, "client-connected", G_CALLBACK(&RtspGateway::onClientConnected), this);
  m_context = std::make_unique<RunnerContext>(RunnerContext{
      m_settings, m_server, m_events, [this](const std::string& path) { return url(path); }});
  m_serverLoop = std::make_unique<ServerLoop>();
  std::string message;
  bool inUse = false;
  // From here on m_boundPort holds the real port, which differs from the configured one when that
  // is 0. url() builds on it, so runners are started only after this; 0 means that listening
  // failed.
  m_boundPort = m_serverLoop->attach(m_server, message, inUse);
  if (m_boundPort == 0) {
    const std::string where = m_settings.address + ":" + std::to_string(m_settings.port);
    throw cli::Failure(
        cli::kExitCannotListen,
        inUse ? "RTSP port " + std::to_string(m_settings.port) + " on " + m_settings.address +
                    " is in use (--rtsp-port)"
              : "cannot listen for RTSP on " + where + ": " + message,
        cli::Json{{"address", m_settings.address}, {"port", m_settings.port}, {"reason", message}});
  }
  m_events({{"event", "serving"}, {"address", m_settings.address}, {"port", m_boundPort}},
           "serving RTSP on " + m_settings.address + ":" + std::to_string(m_boundPort));
  // All runners are made before one is started: a plug-in that fails to load ends start() with no
  // device running. The list is published before the starts so that admit() can already find them.
  std::vector<std::shared_ptr<DeviceRunner>> runners;
  for (const ServedDevice& served : devices) runners.push_back(newRunner(served));
  {
    std::lock_guard lock(m_runnersMutex);
    m_runners = runners;
  }
  for (auto& runner : runners) runner->start();
}

std::shared_ptr<DeviceRunner> RtspGateway::newRunner(const ServedDevice& served) {
  const std::string path = cli::resolvePluginPath(served.plugin);
  // Devices whose plug-ins resolve to the same path share a session, opened with the adapterId of
  // the first device that needs it. References into a std::map stay valid as others are added, and
  // the runner is given the session itself.
  auto& session = m_sessions[path];
  if (!session) {
    try {
      session = std::make_unique<cli::Session>(served.plugin, served.adapterId);
    } catch (...) {
      // The lookup above has already inserted an empty entry; it is taken out again before the
      // failure goes on to the caller.
      m_sessions.erase(path);
      throw;
    }
    session->setMessageCallback(kNotifyDisconnect, reinterpret_cast<void*>(&onDisconnect),
                                reinterpret_cast<UserValue>(this));
  }
  const cli::Family family = session->family();
  // A plug-in of unknown family is named by its file: "/opt/x/libfoo.so" gives "libfoo".
  const std::string familyText = family == cli::Family::unknown
                                     ? std::filesystem::path(path).stem().string()
                                     : std::string(cli::familyName(family));
  return std::make_shared<DeviceRunner>(served, *session, familyText, *m_context);
}

void RtspGateway::stopRunners(std::vector<std::shared_ptr<DeviceRunner>> runners) {
  // All at once: one device slow to log out holds up no other.
  for (auto& runner : runners) runner->requestStop();
  // join() comes in a second loop, so the total wait is about that of the slowest runner, not the
  // sum of them all.
  for (auto& runner : runners) runner->join();
}

// Brings the running set in line with `devices`. With A and B running and a list of A, a B that
// sameDevice no longer matches, and C: A is kept undisturbed, the old B is stopped, and a new B
// and C are started.
void RtspGateway::apply(const std::vector<ServedDevice>& devices) {
  std::vector<std::shared_ptr<DeviceRunner>> kept, gone, added;
  {
    std::lock_guard lock(m_runnersMutex);
    for (auto& runner : m_runners) {
      const auto same = std::find_if(devices.begin(), devices.end(), [&](const ServedDevice& d) {
        return sameDevice(d, runner->served());
      });
      (same == devices.end() ? gone : kept).push_back(runner);
    }
  }
  for (auto& runner : gone)
    m_events({{"event", "device"}, {"device", runner->served().name}, {"state", "removed"}},
             runner->served().name + ": removed or changed in the device file");
  // Out of the list first (new clients of its paths get 404), then stopped.
  {
    std::lock_guard lock(m_runnersMutex);
    m_runners = kept;
  }
  // The old runners have ended before replacements are made, so a changed device does not run
  // twice at once.
  stopRunners(gone);
  for (const ServedDevice& served : devices) {
    const bool running = std::any_of(kept.begin(), kept.end(), [&](const auto& runner) {
      return sameDevice(served, runner->served());
    });
    if (running) continue;
    // Unlike in start(), a device that fails here is reported and skipped, and the others are
    // still served. The mutex is not held, as opening a session would otherwise hold up admit().
    try {
      added.push_back(newRunner(served));
    } catch (const cli::Failure& failure) {
      m_events({{"event", "device"},
                {"device", served.name},
                {"state", "not-served"},
                {"reason", failure.message()}},
               served.name + ": not served: " + failure.message());
    }
  }
  for (auto& runner : kept) runner->retryCredentials();
  {
    std::lock_guard lock(m_runnersMutex);
    m_runners.insert(m_runners.end(), added.begin(), added.end());
  }
  for (auto& runner : added) runner->start();
}

// Called by the plug-in, so it just queues the login for superviseOnce(), and no exception may
// unwind into the plug-in's code.
void QORV_CALLBACK RtspGateway::onDisconnect(Long login, const char*, int, UserValue user) {
  auto* self = reinterpret_cast<RtspGateway*>(user);
  if (!self) return;
  try {
    std::lock_guard lock(self->m_lostMutex);
    self->m_lostLogins.push_back(login);
  } catch (...) {
  }
}

void RtspGateway::superviseOnce(SteadyClock::time_point now) {
  std::vector<Long> lost;
  {
    std::lock_guard lock(m_lostMutex);
    // Taking the whole queue in one swap keeps the lock short for the callback. A login that
    // matches no runner any more is simply dropped.
    lost.swap(m_lostLogins);
  }
  std::vector<std::shared_ptr<DeviceRunner>> runners;
  {
    std::lock_guard lock(m_runnersMutex);
    runners = m_runners;
  }
  for (auto& runner : runners) {
    const Long login = runner->login();
    // A login of 0 means the runner has none, so it cannot match a reported one.
    if (login && std::find(lost.begin(), lost.end(), login) != lost.end())
      runner->lose("connection lost (the plug-in reported it)");
    runner->endStalledViews(now);
  }
  if (m_settings.statsEvery.count() > 0 && now - m_lastReport >= m_settings.statsEvery)
    reportFigures(now);
}

void RtspGateway::reportFigures(SteadyClock::time_point now) {
  // Without an earlier report there is no real interval to measure, so the configured one stands
  // in.
  const double seconds = m_lastReport == SteadyClock::time_point{}
                             ? std::chrono::duration<double>(m_settings.statsEvery).count()
                             : std::chrono::duration<double>(now - m_lastReport).count();
  m_lastReport = now;
  std::vector<std::shared_ptr<DeviceRunner>> runners;
  {
    std::lock_guard lock(m_runnersMutex);
    runners = m_runners;
  }
  for (auto& runner : runners) {
    for (const DeviceRunner::MountFigures& mount : runner->figures()) {
      // The counters run from the opening of the view; the previous values are kept per path to
      // turn them into figures for the interval. A closed mount is reset and reports nothing.
      FeedFigures& last = m_lastFigures[mount.path];
      if (!mount.open) {
        last = {};
        continue;
      }
      // A view opened again since the last report counts from zero.
      const FeedFigures& f = mount.figures;
      // A counter that went down shows the reopening: 5,000,000 bytes last time and 200,000 now
      // counts as 200,000, where subtracting unsigned values would wrap round.
      const bool restarted = f.bytes < last.bytes || f.videoUnits < last.videoUnits;
      const FeedFigures base = restarted ? FeedFigures{} : last;
      // Bytes to bits per second: 2,500,000 bytes in 10 s are 2,000,000 bit/s.
      const double bitrate = static_cast<double>(f.bytes - base.bytes) * 8.0 / seconds;
      const std::uint64_t frames = f.videoUnits - base.videoUnits;
      // Gaps are not part of the restart test, so the subtraction is clamped: 1 now against 3
      // before gives 0.
      const std::uint64_t gaps = f.gaps - std::min(f.gaps, base.gaps);
      m_events({{"event", "stats"},
                {"mount", mount.path},
                {"clients", f.sinks},
                {"bitrate_bps", static_cast<std::uint64_t>(bitrate)},
                {"frames", frames},
                {"audio_blocks", f.audioUnits - base.audioUnits},
                {"gaps", gaps},
                {"skipped_bytes", f.skippedBytes},
                {"seconds", seconds}},
               "stats " + mount.path + ": " + std::to_string(f.sinks) + " clients, " +
                   cli::formatBitrate(bitrate) + ", " + std::to_string(frames) + " frames, " +
                   std::to_string(gaps) + " gaps");
      last = f;
    }
  }
}

void RtspGateway::run(const std::function<bool()>& stop, const std::function<void()>& tick) {
  m_lastReport = SteadyClock::now();
  while (!stop()) {
    superviseOnce(SteadyClock::now());
    if (tick) tick();
    std::this_thread::sleep_for(kSupervisorTick);
  }
  std::vector<std::shared_ptr<DeviceRunner>> runners;
  {
    std::lock_guard lock(m_runnersMutex);
    // The list is emptied before the runners are stopped, so admit() finds no owner for late
    // requests and the destructor has none left to stop.
    runners.swap(m_runners);
  }
  stopRunners(std::move(runners));
}

// Runs on the server's client threads, so m_events can be called from there while run()'s thread
// calls it too. The returned status decides whether the server goes on with the request.
int RtspGateway::admit(GstRTSPClient* client, const std::string& path) {
  auto* note = static_cast<ClientNote*>(g_object_get_data(G_OBJECT(client), "qorv-client"));
  const std::string mount = mountOfPath(path);
  if (note) {
    std::lock_guard lock(note->mutex);
    if (note->mount.empty()) {
      note->mount = mount;
      m_events(
          {{"event", "client"}, {"state", "connected"}, {"mount", mount}, {"peer", note->peer}},
          "client " + note->peer + " connected to " + mount);
    }
  }
  // A shared copy keeps the runner alive after the lock is released, even if apply() drops it
  // meanwhile.
  std::shared_ptr<DeviceRunner> owner;
  {
    std::lock_guard lock(m_runnersMutex);
    for (auto& runner : m_runners)
      if (path.rfind(runner->pathPrefix(), 0) == 0) owner = runner;
  }
  // A path of no device is the server's 404; a device that cannot serve now is 503.
  if (owner && owner->state() != DeviceRunner::State::loggedIn)
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  return GST_RTSP_STS_OK;
}

void RtspGateway::onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer self) {
  auto* note = new ClientNote;
  note->peer = peerOf(client);
  // The client object owns the note and deletes it when it is itself destroyed, so the handlers
  // need not free it.
  g_object_set_data_full(G_OBJECT(client), "qorv-client", note,
                         [](gpointer data) { delete static_cast<ClientNote*>(data); });
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(&RtspGateway::onPreRequest), self);
  g_signal_connect(client, "pre-setup-request", G_CALLBACK(&RtspGateway::onPreRequest), self);
  g_signal_connect(client, "closed", G_CALLBACK(&RtspGateway::onClientClosed), self);
}

int RtspGateway::onPreRequest(GstRTSPClient* client, void* context, gpointer self) {
  auto* ctx = static_cast<GstRTSPContext*>(context);
  // Without a path there is nothing to check, and the server handles the request by its own rules.
  if (!ctx || !ctx->uri || !ctx->uri->abspath) return GST_RTSP_STS_OK;
  return static_cast<RtspGateway*>(self)->admit(client, ctx->uri->abspath);
}

void RtspGateway::onClientClosed(GstRTSPClient* client, gpointer self) {
  auto* note = static_cast<ClientNote*>(g_object_get_data(G_OBJECT(client), "qorv-client"));
  if (!note) return;
  std::lock_guard lock(note->mutex);
  // A client that never asked for a mount was not announced as connected, so its leaving is not
  // announced either.
  if (note->mount.empty()) return;
  static_cast<RtspGateway*>(self)->m_events(
      {{"event", "client"},
       {"state", "disconnected"},
       {"mount", note->mount},
       {"peer", note->peer}},
      "client " + note->peer + " disconnected from " + note->mount);
}

}  // namespace qorv::host::gateway
