// devices: the device file's devices, and whether each answers on its port; channels: a
// device's channels and what each delivers as live video.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "device_file.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

Reachability tryConnect(const std::string& address, int port, int timeoutMilliseconds) {
  Reachability result;
  const auto start = SteadyClock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    result.reason = ::gai_strerror(rc);
    return result;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  result.reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, timeoutMilliseconds);
        socklen_t length = sizeof error;
        if (ready <= 0)
          error = ETIMEDOUT;
        else
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    ::close(fd);
    if (error == 0) {
      result.reachable = true;
      result.reason.clear();
      break;
    }
    result.reason = std::strerror(error);
  }
  result.milliseconds = millisecondsSince(start);
  return result;
}

namespace {

struct DevicesOptions {
  int timeoutMilliseconds = 1000;
};

void runDevices(const DevicesOptions& options, const Cli& cli, Output& out) {
  const DeviceFile file = readDeviceFile(deviceFilePath(cli.global().devicesFile));
  out.doc()["device_file"] = file.path;
  Table table({{"name"}, {"plugin"}, {"address"}, {"port", true}, {"user"}, {"password"},
               {"reachable"}});
  Json devices = Json::array();
  std::size_t reachable = 0, checked = 0;
  for (const DeviceEntry& d : file.devices) {
    Json json{{"name", d.name},
              {"plugin", d.plugin},
              {"address", d.connection.address},
              {"port", d.connection.port},
              {"user", d.connection.user},
              {"p2p", d.connection.p2p},
              {"password_from", d.passwordSource()}};
    std::string state;
    if (d.connection.p2p) {
      // A device ID is reached through the plug-in's proxy, not by address.
      state = "not checked (P2P)";
      json["reachable"] = nullptr;
    } else {
      const Reachability r = tryConnect(d.connection.address, d.connection.port,
                                        options.timeoutMilliseconds);
      ++checked;
      reachable += r.reachable;
      state = r.reachable ? "yes" : "no: " + r.reason;
      json["reachable"] = r.reachable;
      if (!r.reachable) json["reason"] = r.reason;
      json["ms"] = r.milliseconds;
    }
    table.add({d.name, d.plugin, d.connection.address,
               d.connection.p2p ? "-" : std::to_string(d.connection.port), d.connection.user,
               d.passwordSource(), state});
    devices.push_back(std::move(json));
  }
  out.doc()["devices"] = std::move(devices);
  if (file.devices.empty()) throw nothingArrived("devices", file.path + " names no device");
  out.line(table.render() + std::to_string(reachable) + " of " + std::to_string(checked) +
           " devices reachable (" + file.path + ")");
  if (reachable < checked)
    throw Failure(kExitNothingArrived,
                  std::to_string(checked - reachable) + " of " + std::to_string(checked) +
                      " devices do not answer on their port",
                  Json{{"unreachable", checked - reachable}});
}

struct ChannelsOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::string stream = "main";
  double seconds = 3;
};

struct ChannelAnswer {
  bool live = false;
  std::string error;
  MediaStats media;
};

// Opens the channel's live view until its first video frame (or the time is up).
ChannelAnswer probeChannel(Session& session, Long login, int channel, int streamType,
                           double seconds) {
  const auto& api = session.api();
  StreamState& state = session.keep<StreamState>();
  ChannelAnswer answer;
  const auto call = startLiveView(session, login, channel, streamType, state);
  const Long handle = call->handle;
  const int error = call->error;
  if (handle <= 0) {
    answer.error = error ? describeHostError(error) : "Qorv_StartRealPlay returned " + std::to_string(handle);
    return answer;
  }
  OpenHandle live(handle, [&api](Long h) { return api.StopRealPlay(h, 0, 0) != 0; });
  const WaitResult waited = waitUntil(
      state.mutex, state.changed, [&] { return state.counter.stats().videoFrames > 0; },
      SteadyClock::now() + std::chrono::milliseconds(std::llround(seconds * 1000)));
  live.stop();
  if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
  std::lock_guard lock(state.mutex);
  answer.media = state.counter.stats();
  answer.live = answer.media.videoFrames > 0;
  if (!answer.live)
    answer.error = state.blocks ? "data but no video frame within " + formatNumber(seconds) + " s"
                                : "no data within " + formatNumber(seconds) + " s";
  return answer;
}

void runChannels(const ChannelsOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const int streamType = resolveStreamType(options.stream);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  out.doc()["plugin"] = session.path();
  out.doc()["stream_type"] = streamType;
  if (info.channelCount == kNotWritten || info.channelCount <= 0)
    throw nothingArrived("Qorv_LoginDevice", "the device reports no channels");
  Table table({{"ch", true}, {"live"}, {"picture"}});
  Json channels = Json::array();
  int answering = 0;
  for (int c = 0; c < info.channelCount && !interrupted(); ++c) {
    const ChannelAnswer a = probeChannel(session, login, c, streamType, options.seconds);
    answering += a.live;
    Json json{{"channel", c}, {"live", a.live}};
    std::string picture;
    if (a.live) {
      json["width"] = a.media.width;
      json["height"] = a.media.height;
      json["frame_rate"] = a.media.frameRate;
      picture = std::to_string(a.media.width) + "x" + std::to_string(a.media.height) + " at " +
                std::to_string(a.media.frameRate) + " fps";
    } else {
      json["error"] = a.error;
      picture = a.error;
    }
    table.add({std::to_string(c), a.live ? "yes" : "no", picture});
    channels.push_back(std::move(json));
  }
  out.doc()["channels"] = std::move(channels);
  out.line(table.render() + std::to_string(answering) + " of " + std::to_string(info.channelCount) +
           " channels deliver " + streamTypeName(streamType) + " live video");
}

}  // namespace

void registerDeviceFileCommands(Cli& cli) {
  auto devices = std::make_shared<DevicesOptions>();
  CLI::App* devicesCommand = cli.add(
      cli.app(), "devices",
      "list the device file's devices and whether each answers on its port (exit 5 if one does not)",
      [&cli, devices](Output& out) { runDevices(*devices, cli, out); });
  devicesCommand->add_option("--timeout", devices->timeoutMilliseconds,
                             "milliseconds to wait for each device's port")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();

  auto channels = std::make_shared<ChannelsOptions>();
  CLI::App* channelsCommand = cli.add(
      cli.app(), "channels", "list a device's channels and what live video each delivers",
      [&cli, channels](Output& out) { runChannels(*channels, cli, out); });
  cli.addDeviceOptions(*channelsCommand, channels->plugin, channels->connection);
  channelsCommand->add_option("--stream", channels->stream, "main or a sub stream")
      ->capture_default_str();
  channelsCommand->add_option("-s,--seconds", channels->seconds,
                              "how long to wait for each channel's first frame")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
