/*
 * Keeps one device logged in and its live views open while clients want them, on a thread of its
 * own. The loop takes one step per tick or wake-up: it handles a reported loss, logs in when the
 * backoff allows, then opens, closes and tends the views of the mounts. RTSP clients do not open
 * views themselves; configuring their media attaches a sink to the mount's feed and wakes the
 * loop. Other threads leave requests under m_mutex, while m_mountsMutex guards the list of mounts.
 * The runner has to be owned by a shared_ptr before it mounts anything, as the factories hold weak
 * references to it.
 */
#include "device_runner.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <cstdio>

#include "codes.h"
#include "mount_factory.h"
#include "operations.h"
#include "rtsp_gateway.h"

namespace qorv::host::gateway {

namespace {

struct StreamName {
  int type;
  const char* name;
};
// Each channel gets one mount per entry, so a device of 4 channels has 8.
constexpr StreamName kServedStreams[] = {{kStreamMain, "main"}, {kStreamSub1, "sub"}};

// The longest pause between two steps; wake(), lose(), retryCredentials() and requestStop() cut it
// short.
constexpr auto kTick = std::chrono::milliseconds(100);

struct StateName {
  DeviceRunner::State state;
  const char* name;  // in the records
  const char* text;  // in the log lines
};
constexpr StateName kStateNames[] = {
    {DeviceRunner::State::connecting, "connecting", "connecting"},
    {DeviceRunner::State::loggedIn, "logged-in", "logged in"},
    {DeviceRunner::State::offline, "offline", "offline"},
    {DeviceRunner::State::credentialsRefused, "credentials-refused", "credentials refused"},
};

// A state missing from the table is shown as its first entry, so a new state needs a line there.
const StateName& stateName(DeviceRunner::State state) {
  for (const StateName& s : kStateNames)
    if (s.state == state) return s;
  return kStateNames[0];
}

// %g drops trailing zeros: 1500 ms gives "1.5" and 2000 ms gives "2".
std::string secondsText(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(span.count()) / 1000.0);
  return text;
}

// What a media of a mount keeps: the runner (gone when the device was removed), the feed
// its sink is attached to, and the sink, detached when the media goes.
struct MountLink {
  // Weak, so that a factory still held by the RTSP server does not keep a removed device's runner
  // alive.
  std::weak_ptr<DeviceRunner> runner;
  // Not owned: the feed is kept by the session, which has to outlive the factory.
  LiveFeed* feed;
};

// One per media. The shared sink keeps the pointer that detach() looks for valid until the handler
// is gone.
struct MediaBinding {
  LiveFeed* feed;
  std::shared_ptr<AppsrcSink> sink;
};

void onMediaUnprepared(GstRTSPMedia*, gpointer data) {
  auto* binding = static_cast<MediaBinding*>(data);
  binding->feed->detach(binding->sink.get());
}

// GLib calls these when a handler's closure goes, so the data lives exactly as long as the signal
// connection that uses it.
void freeBinding(gpointer data, GClosure*) { delete static_cast<MediaBinding*>(data); }
void freeLink(gpointer data, GClosure*) { delete static_cast<MountLink*>(data); }

// Called by the RTSP server for each new media. It only attaches the sink; the view is opened by
// serviceMounts() on the runner's thread.
void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  auto* link = static_cast<MountLink*>(data);
  std::shared_ptr<AppsrcSink> sink = sinkOfMedia(media);
  // The strong reference lasts to the end of the function, so the runner cannot go between this
  // test and wake().
  const std::shared_ptr<DeviceRunner> runner = link->runner.lock();
  if (!runner) {
    sink->fail("the device is no longer served");
    return;
  }
  // Takes its own reference to the sink before the one here is moved into the feed.
  auto* binding = new MediaBinding{link->feed, sink};
  g_signal_connect_data(media, "unprepared", G_CALLBACK(onMediaUnprepared), binding, &freeBinding,
                        GConnectFlags(0));
  link->feed->attach(std::move(sink));
  // Without this the client would wait for the rest of the tick.
  runner->wake();
}

}  // namespace

// m_prefix is built from m_family and m_served, not from the parameters already moved away, so
// both have to be declared before it in the class.
DeviceRunner::DeviceRunner(ServedDevice served, cli::Session& session, std::string family,
                           const RunnerContext& context)
    : m_served(std::move(served)),
      m_session(session),
      m_family(std::move(family)),
      m_prefix("/" + m_family + "/" + m_served.name + "/"),
      m_context(context) {}

// The thread uses this object, so it has to end before the members go. Both calls may be repeated
// after an earlier stop.
DeviceRunner::~DeviceRunner() {
  requestStop();
  join();
}

void DeviceRunner::start() {
  m_thread = std::thread([this] { loop(); });
}

// Does not wait, so a caller can ask several runners to stop before it joins them. The flag is set
// under the lock, or the notification could fall between the loop's test and its wait and be lost.
void DeviceRunner::requestStop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wakeup.notify_one();
}

void DeviceRunner::join() {
  if (m_thread.joinable()) m_thread.join();
}

// The flag outlasts the notification: a wake during a step makes the next wait return at once.
void DeviceRunner::wake() {
  {
    std::lock_guard lock(m_mutex);
    m_woken = true;
  }
  m_wakeup.notify_one();
}

// Leaves the reason for the next step to act on. The first one is kept until then, so several
// views stalling together report a single loss.
void DeviceRunner::lose(std::string why) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_lostBecause) m_lostBecause = std::move(why);
    m_woken = true;
  }
  m_wakeup.notify_one();
}

// Has an effect only in the credentials-refused state; step() discards the request in any other.
void DeviceRunner::retryCredentials() {
  {
    std::lock_guard lock(m_mutex);
    m_retryCredentials = true;
    m_woken = true;
  }
  m_wakeup.notify_one();
}

bool DeviceRunner::hasMount(const std::string& path) const {
  std::lock_guard lock(m_mountsMutex);
  return std::any_of(m_mounts.begin(), m_mounts.end(),
                     [&](const Mount& m) { return m.path == path; });
}

// m_mutex is released during a step, which locks it itself and may spend long in a login. m_woken
// is cleared before the step, so a request made while it runs is not lost.
void DeviceRunner::loop() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    lock.unlock();
    step();
    lock.lock();
    m_wakeup.wait_for(lock, kTick, [this] { return m_woken || m_stopping; });
    m_woken = false;
  }
  // Closing views and logging out may take time, and callers of wake() or lose() should not block
  // on it.
  lock.unlock();
  shutdown();
}

void DeviceRunner::step() {
  std::optional<std::string> lost;
  bool retry = false;
  {
    std::lock_guard lock(m_mutex);
    // Takes the reason and leaves the slot empty for the next loss.
    lost.swap(m_lostBecause);
    retry = std::exchange(m_retryCredentials, false);
  }
  // A loss reported when there is no login any more is dropped: there is nothing left to close or
  // log out.
  if (lost && m_login) handleLoss(*lost, Retry::afterBackoff);
  if (retry && m_state == State::credentialsRefused) {
    setState(State::connecting, "the device file was read again");
    // The clock's epoch, which has passed, so the login below is tried in this same step.
    m_nextAttempt = {};
  }
  if (!m_login) {
    if (m_state != State::credentialsRefused && SteadyClock::now() >= m_nextAttempt) tryLogin();
    // Tested again because tryLogin() may just have succeeded. If not, waiting clients are ended
    // now instead of hanging through the backoff.
    if (!m_login) {
      failWaitingClients(m_offlineReason);
      return;
    }
  }
  serviceMounts(SteadyClock::now());
}

// Reports changes only: setting the same state again gives no event, even with another reason.
// That is why tryLogin() sends an event of its own for each failed try.
void DeviceRunner::setState(State state, const std::string& reason) {
  const State before = m_state.exchange(state);
  if (before == state) return;
  const StateName& name = stateName(state);
  EventRecord record{{"event", "device"}, {"device", m_served.name}, {"state", name.name}};
  if (!reason.empty()) record["reason"] = reason;
  m_context.events(record,
                   m_served.name + ": " + name.text + (reason.empty() ? "" : " (" + reason + ")"));
}

void DeviceRunner::tryLogin() {
  LoginDeviceInfo info{};
  Long login = 0;
  try {
    login = m_session.login(m_served.connection, &info);
  } catch (const cli::Failure& failure) {
    // 0 when the failure carries no host error, as one that did not come from the device call.
    const int code = failure.detail().value("host_error", 0);
    m_offlineReason = failure.message();
    if (cli::isCredentialError(code)) {
      // Once per reading of the device file: another try would only count towards the
      // device's lock-out.
      setState(State::credentialsRefused, failure.message() +
                                              "; not tried again until the device file is "
                                              "read again (SIGHUP) or serve restarts");
      return;
    }
    // The wait doubles up to the limit: with 1 s first and 10 s at most, 1, 2, 4, 8, 10, 10. After
    // a loss handleLoss() has already set the first wait, so a failed login then continues with 2.
    m_backoff = m_backoff.count() == 0 ? m_context.settings.firstBackoff
                                       : std::min(m_backoff * 2, m_context.settings.maxBackoff);
    m_nextAttempt = SteadyClock::now() + m_backoff;
    setState(State::offline, failure.message());
    m_context.events({{"event", "login-failed"},
                      {"device", m_served.name},
                      {"reason", failure.message()},
                      {"retry_in_s", static_cast<double>(m_backoff.count()) / 1000.0}},
                     m_served.name + ": login failed: " + failure.message() + "; trying again in " +
                         secondsText(m_backoff) + " s");
    return;
  }
  m_login = login;
  m_layout = cli::withDeviceChannels(m_served.connection.channelLayout, info.channelCount);
  m_backoff = std::chrono::milliseconds(0);
  m_offlineReason.clear();
  // Once per runner: the mounts stay through later logins, so their URLs keep working, and the
  // channel count of the first login decides how many there are.
  if (!m_mounted) {
    addMounts(std::max(0, info.channelCount));
    m_mounted = true;
  }
  // A count the plug-in did not fill in is reported as 0 channels.
  const int channels = info.channelCount == cli::kNotWritten ? 0 : info.channelCount;
  setState(State::loggedIn, std::to_string(channels) + " channels");
}

// Ends the login and whatever hangs on it, on the runner's thread. The next step logs in again
// once m_nextAttempt has passed.
void DeviceRunner::handleLoss(const std::string& why, Retry retry) {
  m_offlineReason = why;
  setState(State::offline, why + "; clients get end-of-stream, logging in again");
  // Views first (their clients end), then the login. Clients still waiting for a view
  // wait on when the login is tried again at once.
  std::vector<Mount> mounts;
  {
    std::lock_guard lock(m_mountsMutex);
    // A copy, so that the feeds are closed without holding the lock that figures() and hasMount()
    // need.
    mounts = m_mounts;
  }
  for (const Mount& mount : mounts)
    if (retry == Retry::afterBackoff || mount.feed->isOpen()) mount.feed->close(true, why);
  // The exchange clears the login before the logout, so the same one is not logged out again by
  // shutdown().
  if (const Long login = m_login.exchange(0)) m_session.logout(login);
  m_backoff = retry == Retry::now ? std::chrono::milliseconds(0) : m_context.settings.firstBackoff;
  m_nextAttempt = SteadyClock::now() + m_backoff;
}

// Here closing a feed that is not open serves to end its clients with a reason. Feeds without
// sinks are skipped.
void DeviceRunner::failWaitingClients(const std::string& why) {
  std::lock_guard lock(m_mountsMutex);
  for (const Mount& mount : m_mounts)
    if (!mount.feed->isOpen() && mount.feed->sinkCount() > 0)
      mount.feed->close(true, why.empty() ? "the device is not logged in" : why);
}

void DeviceRunner::serviceMounts(SteadyClock::time_point now) {
  std::vector<Mount> mounts;
  {
    std::lock_guard lock(m_mountsMutex);
    mounts = m_mounts;
  }
  for (const Mount& mount : mounts) {
    LiveFeed& feed = *mount.feed;
    const std::size_t sinks = feed.sinkCount();
    if (!feed.isOpen()) {
      // Views are opened on demand: no client, no view on the device.
      if (sinks == 0) continue;
      int error = 0;
      if (!feed.open(m_login, error)) {
        refused(mount, error);
        // refused() has dropped the login, so no other mount can be served in this step.
        return;
      }
      // A view that opens gives the runner its one immediate retry back for the next refusal.
      m_retriedRefusal = false;
      m_context.events({{"event", "view"}, {"mount", mount.path}, {"state", "opened"}},
                       "live view opened: " + mount.path);
    }
    const auto idle = feed.idleSince();
    // Sinks are counted again, as a client may have attached since. With a linger of 3 s, a feed
    // idle since second 10 closes at the first step after second 13.
    if (feed.sinkCount() == 0 && idle && now - *idle > m_context.settings.linger) {
      feed.close(false);
      m_context.events({{"event", "view"}, {"mount", mount.path}, {"state", "closed"}},
                       "live view closed: " + mount.path + " (no clients)");
      continue;
    }
    // On the channel the device numbers it by (the plug-in passes it on unmapped); a
    // channel the layout does not have gets none, its clients start at the device's
    // next key frame.
    const std::optional<int> sent =
        cli::keyFrameChannel(m_session.family(), m_layout, feed.channel());
    if (!sent) continue;
    // An empty result is not a refusal; only a request that was made and turned down is reported.
    if (const auto accepted = feed.requestKeyFrameIfWanted(m_login, *sent); accepted && !*accepted)
      m_context.events(
          {{"event", "keyframe-refused"}, {"mount", mount.path}, {"sent_channel", *sent}},
          "key frame request refused: " + mount.path + " (sent as channel " +
              std::to_string(*sent) + ")");
  }
}

void DeviceRunner::refused(const Mount& mount, int error) {
  const std::string reason =
      "live view of " + mount.path + " refused: " + cli::describeHostError(error);
  // A refused view is often a device that restarted while the plug-in kept its old
  // login (one plug-in reconnects by itself only much later): log in afresh at once and
  // try once more for the clients waiting; refused again, they are answered.
  const bool retry = !m_retriedRefusal;
  // Set at the first refusal and cleared when any view of this device opens. First refusal: log in
  // again at once. Second in a row: end the clients and wait for the backoff, which keeps a device
  // that always refuses from causing an endless run of logins.
  m_retriedRefusal = true;
  m_context.events({{"event", "view"},
                    {"mount", mount.path},
                    {"state", "refused"},
                    {"host_error", error},
                    {"reason", cli::hostErrorMeaning(error)}},
                   reason + (retry ? "; logging in again to try once more" : ""));
  if (!retry) mount.feed->close(true, reason);
  handleLoss(reason, retry ? Retry::now : Retry::afterBackoff);
}

void DeviceRunner::endStalledViews(SteadyClock::time_point now) {
  std::lock_guard lock(m_mountsMutex);
  for (const Mount& mount : m_mounts) {
    // One stalled view costs the whole login. lose() only leaves a note for the loop; calling
    // handleLoss() here would lock m_mountsMutex a second time on the same thread.
    if (mount.feed->endIfStalled(now, m_context.settings.stallTimeout))
      lose("no frame on " + mount.path + " for " + secondsText(m_context.settings.stallTimeout) +
           " s");
  }
}

std::vector<DeviceRunner::MountFigures> DeviceRunner::figures() const {
  std::lock_guard lock(m_mountsMutex);
  std::vector<MountFigures> all;
  for (const Mount& mount : m_mounts)
    all.push_back({mount.path, mount.feed->isOpen(), mount.feed->figures()});
  return all;
}

void DeviceRunner::installFactory(const Mount& mount) {
  GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(m_context.server);
  GstRTSPMediaFactory* factory = newMountFactory();
  // Connected before the factory is mounted, so no client can get a media whose sink has no feed.
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(onMediaConfigure),
                        new MountLink{weak_from_this(), mount.feed}, &freeLink, GConnectFlags(0));
  // The mount points take over the factory's reference, so only the points are released here.
  gst_rtsp_mount_points_add_factory(points, mount.path.c_str(), factory);
  g_object_unref(points);
}

void DeviceRunner::addMounts(int channels) {
  for (int channel = 0; channel < channels; ++channel) {
    for (const StreamName& stream : kServedStreams) {
      Mount mount;
      // Channel 2 of device "door" in family brivane gives "/brivane/door/2/main" and
      // "/brivane/door/2/sub".
      mount.path = m_prefix + std::to_string(channel) + "/" + stream.name;
      mount.feed = &m_session.keep<LiveFeed>(m_session.api(), m_family, channel, stream.type);
      // The observer keeps its own copy of the path, as mount is gone after this turn of the loop.
      if (m_context.settings.unitObserver)
        mount.feed->observe([observer = m_context.settings.unitObserver, path = mount.path](
                                const media::MediaUnit& unit, SteadyClock::time_point arrival) {
          observer(path, unit, arrival);
        });
      installFactory(mount);
      {
        std::lock_guard lock(m_mountsMutex);
        m_mounts.push_back(mount);
      }
      m_context.events(
          {{"event", "mounted"}, {"device", m_served.name}, {"url", m_context.url(mount.path)}},
          "mounted " + m_context.url(mount.path));
    }
  }
}

// The swap empties the list first, so figures() and hasMount() no longer show mounts that are
// being taken down.
void DeviceRunner::removeMounts() {
  std::vector<Mount> mounts;
  {
    std::lock_guard lock(m_mountsMutex);
    mounts.swap(m_mounts);
  }
  GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(m_context.server);
  for (const Mount& mount : mounts)
    gst_rtsp_mount_points_remove_factory(points, mount.path.c_str());
  g_object_unref(points);
}

void DeviceRunner::shutdown() {
  // New clients find no mount; those playing end; then the login goes.
  std::vector<Mount> mounts;
  {
    std::lock_guard lock(m_mountsMutex);
    // Copied before removeMounts() empties the list, as the feeds still have to be closed.
    mounts = m_mounts;
  }
  removeMounts();
  for (const Mount& mount : mounts) mount.feed->close(true, "the gateway stopped serving it");
  if (const Long login = m_login.exchange(0)) {
    m_session.logout(login);
    m_context.events({{"event", "device"}, {"device", m_served.name}, {"state", "logged-out"}},
                     m_served.name + ": logged out");
  }
}

}  // namespace qorv::host::gateway
