#include "rtsp_gateway.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <cstdio>

#include "appsrc_sink.h"
#include "exit_codes.h"
#include "failure.h"
#include "gst_support.h"
#include "operations.h"
#include "rtsp_server.h"

namespace qorv::host::gateway {

namespace {

struct StreamName {
  int type;
  const char* name;
};
constexpr StreamName kServedStreams[] = {{kStreamMain, "main"}, {kStreamSub1, "sub"}};

std::string secondsText(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(span.count()) / 1000.0);
  return text;
}

}  // namespace

struct RtspGateway::Device {
  ServedDevice served;
  cli::Session* session = nullptr;
  std::string family;  // the mounts' <plugin>
  Long login = 0;
  int channels = 0;
  bool mounted = false;
  std::chrono::milliseconds backoff{0};
  SteadyClock::time_point nextAttempt{};
  bool announcedDown = false;
};

std::string mountLaunchLine() {
  // The appsrc queues are bounded; when a client stalls the oldest units go. A stream no
  // client of the shared media has set up yet has its payloader unlinked: the tee takes
  // that "not linked" so that its appsrc does not stop with an error, which would fail
  // the whole media (503 for the clients after) when a player set up only one stream.
  return std::string("( appsrc name=video is-live=true format=time do-timestamp=false "
                     "max-bytes=8000000 leaky-type=downstream caps=\"") +
         kVideoCaps +
         "\" ! tee allow-not-linked=true ! h264parse config-interval=-1 "
         "! rtph264pay name=pay0 pt=96 config-interval=-1 "
         "appsrc name=audio is-live=true format=time do-timestamp=false max-bytes=1000000 "
         "leaky-type=downstream caps=\"" +
         audioCaps(8000) + "\" ! tee allow-not-linked=true ! rtppcmapay name=pay1 pt=8 )";
}


GstRTSPMediaFactory* newMountFactory() {
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, mountLaunchLine().c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  gst_rtsp_media_factory_set_latency(factory, 0);
  return factory;
}

std::shared_ptr<AppsrcSink> sinkOfMedia(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "audio");
  // The server's sinks send each buffer at its time.
  auto sink = std::make_shared<AppsrcSink>(video, audio, AppsrcSink::Placement::notAhead);
  if (video) gst_object_unref(video);
  if (audio) gst_object_unref(audio);
  gst_object_unref(bin);
  return sink;
}

struct RtspGateway::Mount {
  RtspGateway* gateway = nullptr;
  Device* device = nullptr;
  std::string path;
  LiveFeed* feed = nullptr;  // kept by the device's session until after UnInitSDK
  GstRTSPMediaFactory* factory = nullptr;  // the mount points own it
};

namespace {

// What a media of a mount keeps: its sink, detached when the media goes.
struct MediaBinding {
  LiveFeed* feed;
  std::shared_ptr<AppsrcSink> sink;
};

void onMediaUnprepared(GstRTSPMedia*, gpointer data) {
  auto* binding = static_cast<MediaBinding*>(data);
  binding->feed->detach(binding->sink.get());
}

void freeBinding(gpointer data, GClosure*) { delete static_cast<MediaBinding*>(data); }

void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  auto* mount = static_cast<RtspGateway::Mount*>(data);
  std::shared_ptr<AppsrcSink> sink = sinkOfMedia(media);
  auto* binding = new MediaBinding{mount->feed, sink};
  g_signal_connect_data(media, "unprepared", G_CALLBACK(onMediaUnprepared), binding,
                        &freeBinding, GConnectFlags(0));
  mount->feed->attach(std::move(sink));
  mount->gateway->wake();
}

}  // namespace

RtspGateway::RtspGateway(GatewaySettings settings, Log log)
    : m_settings(std::move(settings)), m_log(std::move(log)) {}

RtspGateway::~RtspGateway() {
  if (m_loop) {
    g_main_loop_quit(m_loop);
    if (m_loopThread.joinable()) m_loopThread.join();
  }
  // No media is left to attach or push once the loop has ended; the views stop before the
  // sessions log out and uninitialise.
  for (auto& mount : m_mounts) mount->feed->close(true);
  if (m_server) g_object_unref(m_server);
  if (m_loop) g_main_loop_unref(m_loop);
  if (m_context) g_main_context_unref(m_context);
  m_mounts.clear();
  m_devices.clear();
  m_sessions.clear();
}

void RtspGateway::start(const std::vector<ServedDevice>& devices) {
  std::string why;
  if (!initGstreamer(why)) throw cli::Failure(cli::kExitCallFailed, "GStreamer: " + why);
  for (const ServedDevice& served : devices) {
    const std::string path = cli::resolvePluginPath(served.plugin);
    auto& session = m_sessions[path];
    if (!session) {
      session = std::make_unique<cli::Session>(served.plugin, served.adapterId);
      session->setMessageCallback(kNotifyDisconnect, reinterpret_cast<void*>(&onDisconnect),
                                  reinterpret_cast<UserValue>(this));
    }
    auto device = std::make_unique<Device>();
    device->served = served;
    device->session = session.get();
    const cli::Family family = session->family();
    device->family = family == cli::Family::unknown
                         ? std::filesystem::path(path).stem().string()
                         : std::string(cli::familyName(family));
    m_devices.push_back(std::move(device));
  }

  m_context = g_main_context_new();
  m_loop = g_main_loop_new(m_context, FALSE);
  m_server = newRtspServer(m_settings.address, m_settings.port);
  GError* error = nullptr;
  GSource* source = gst_rtsp_server_create_source(m_server, nullptr, &error);
  if (!source) {
    const std::string message = error ? error->message : "cannot listen";
    if (error) g_error_free(error);
    throw cli::Failure(cli::kExitUsage, "RTSP server on " + m_settings.address + ":" +
                                              std::to_string(m_settings.port) + ": " + message);
  }
  g_source_attach(source, m_context);
  g_source_unref(source);
  m_boundPort = gst_rtsp_server_get_bound_port(m_server);
  m_loopThread = std::thread([this] {
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
  });
}

std::string RtspGateway::url(const Mount& mount) const {
  return "rtsp://" + m_settings.address + ":" + std::to_string(m_boundPort) + mount.path;
}

void RtspGateway::installFactory(Mount& mount) {
  GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(m_server);
  GstRTSPMediaFactory* factory = newMountFactory();
  g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), &mount);
  // A new factory replaces the old at the same path: clients after a device loss get a
  // new media instead of the one that ended.
  gst_rtsp_mount_points_remove_factory(points, mount.path.c_str());
  gst_rtsp_mount_points_add_factory(points, mount.path.c_str(), factory);
  mount.factory = factory;
  g_object_unref(points);
}

void RtspGateway::addMounts(Device& device) {
  for (int channel = 0; channel < device.channels; ++channel) {
    for (const StreamName& stream : kServedStreams) {
      auto mount = std::make_unique<Mount>();
      mount->gateway = this;
      mount->device = &device;
      mount->path = "/" + device.family + "/" + device.served.name + "/" +
                    std::to_string(channel) + "/" + stream.name;
      mount->feed = &device.session->keep<LiveFeed>(device.session->api(), device.family,
                                                     channel, stream.type);
      if (m_settings.unitObserver)
        mount->feed->observe([observer = m_settings.unitObserver, path = mount->path](
                                 const media::MediaUnit& unit, SteadyClock::time_point arrival) {
          observer(path, unit, arrival);
        });
      installFactory(*mount);
      m_log("mounted " + url(*mount));
      m_mounts.push_back(std::move(mount));
    }
  }
  device.mounted = true;
}

void RtspGateway::tryLogin(Device& device) {
  LoginDeviceInfo info{};
  try {
    device.login = device.session->login(device.served.connection, &info);
  } catch (const cli::Failure& failure) {
    device.backoff = device.backoff.count() == 0
                         ? m_settings.firstBackoff
                         : std::min(device.backoff * 2, m_settings.maxBackoff);
    device.nextAttempt = SteadyClock::now() + device.backoff;
    // Said once per outage; the attempts go on, each wait twice the last, up to the cap.
    if (!device.announcedDown)
      m_log(device.served.name + ": " + failure.what() + "; trying again, waiting " +
            secondsText(device.backoff) + " s, then longer (at most " +
            secondsText(m_settings.maxBackoff) + " s)");
    device.announcedDown = true;
    return;
  }
  device.backoff = std::chrono::milliseconds(0);
  device.announcedDown = false;
  m_log(device.served.name + ": logged in (" + device.family + ", " + std::to_string(info.channelCount) +
        " channels)");
  if (!device.mounted) {
    device.channels = std::max(0, info.channelCount);
    addMounts(device);
  }
}

void RtspGateway::loseDevice(Device& device, const std::string& why) {
  m_log(device.served.name + ": " + why + "; clients get end-of-stream, logging in again");
  for (auto& mount : m_mounts) {
    if (mount->device != &device) continue;
    const bool hadView = mount->feed->isOpen() || mount->feed->sinkCount() > 0;
    mount->feed->close(true);
    if (hadView) installFactory(*mount);
  }
  if (device.login) device.session->logout(device.login);
  device.login = 0;
  device.backoff = m_settings.firstBackoff;
  device.nextAttempt = SteadyClock::now() + device.backoff;
}

void QORV_CALLBACK RtspGateway::onDisconnect(Long login, const char*, int, UserValue user) {
  auto* self = reinterpret_cast<RtspGateway*>(user);
  if (!self) return;
  try {
    std::lock_guard lock(self->m_lostMutex);
    self->m_lostLogins.push_back(login);
  } catch (...) {
  }
}

void RtspGateway::housekeep() {
  const auto now = SteadyClock::now();
  std::vector<Long> lost;
  {
    std::lock_guard lock(m_lostMutex);
    lost.swap(m_lostLogins);
  }
  for (auto& device : m_devices) {
    if (device->login && std::find(lost.begin(), lost.end(), device->login) != lost.end())
      loseDevice(*device, "connection lost (disconnect callback)");
    if (!device->login && now >= device->nextAttempt) tryLogin(*device);
  }
  for (auto& mount : m_mounts) {
    Device& device = *mount->device;
    LiveFeed& feed = *mount->feed;
    const std::size_t sinks = feed.sinkCount();
    if (!feed.isOpen()) {
      if (sinks == 0) continue;
      if (!device.login) {
        // Nothing to serve now: the client ends at once instead of waiting.
        feed.close(true);
        installFactory(*mount);
        continue;
      }
      int error = 0;
      if (feed.open(device.login, error)) {
        m_log("live view opened: " + mount->path);
      } else {
        m_log("live view refused: " + mount->path + " (error " + std::to_string(error) + ")");
        feed.close(true);
        installFactory(*mount);
        continue;
      }
    }
    if (sinks > 0 && now - feed.lastActivity() > m_settings.stallTimeout) {
      loseDevice(device, "no frame on " + mount->path + " for " +
                             secondsText(m_settings.stallTimeout) + " s");
      continue;
    }
    const auto idle = feed.idleSince();
    if (sinks == 0 && idle && now - *idle > m_settings.linger) {
      feed.close(false);
      m_log("live view closed: " + mount->path + " (no clients)");
      continue;
    }
    feed.requestKeyFrameIfWanted(device.login,
                                 cli::keyFrameChannel(device.session->family(), feed.channel()));
  }
}

void RtspGateway::run(const std::function<bool()>& stop) {
  while (!stop()) {
    housekeep();
    std::unique_lock lock(m_wakeMutex);
    m_wakeSignal.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_wakeRequested; });
    m_wakeRequested = false;
  }
}

void RtspGateway::wake() {
  {
    std::lock_guard lock(m_wakeMutex);
    m_wakeRequested = true;
  }
  m_wakeSignal.notify_one();
}

}  // namespace qorv::host::gateway
