// devices: the device file's devices, and whether each answers on its port; channels: a
// device's channels and what each delivers as live video.
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "device_file.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

// Two commands that report on devices. The first reads the device file and tries a connection to
// each entry that is not P2P, with no session and no login; the second opens a session, logs in to
// one device and probes its channels in turn on that login. Both build a JSON document and a text
// table side by side, and throw when there is nothing to list. The registration at the end binds
// the parser's options to structs that the command callbacks keep alive.
struct DevicesOptions {
  int timeoutMilliseconds = 1000;
};

void runDevices(const DevicesOptions& options, const Cli& cli, Output& out) {
  const DeviceFile file = readDeviceFile(deviceFilePath(cli.global().devicesFile));
  // Set before the checks below can throw, so the document already names the file when they do.
  out.doc()["device_file"] = file.path;
  Table table(
      {{"name"}, {"plugin"}, {"address"}, {"port", true}, {"user"}, {"password"}, {"reachable"}});
  Json devices = Json::array();
  // P2P entries count in neither number. With five devices, two of them P2P and one of the others
  // silent, the summary reads "2 of 3".
  std::size_t reachable = 0, checked = 0;
  for (const DeviceEntry& d : file.devices) {
    // The port stays a number here even for a P2P entry, whose table cell shows a dash instead.
    // The password column and key take passwordSource(), not the connection's password.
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
      // Null keeps the key present and tells "not checked" apart from false.
      json["reachable"] = nullptr;
    } else {
      const Reachability r =
          tryConnect(d.connection.address, d.connection.port, options.timeoutMilliseconds);
      ++checked;
      reachable += r.reachable;
      state = r.reachable ? "yes" : "no: " + r.reason;
      json["reachable"] = r.reachable;
      // The reason is there only after a failed try, while "ms" is there after either outcome. A
      // P2P entry has neither key.
      if (!r.reachable) json["reason"] = r.reason;
      json["ms"] = r.milliseconds;
    }
    table.add({d.name, d.plugin, d.connection.address,
               d.connection.p2p ? "-" : std::to_string(d.connection.port), d.connection.user,
               d.passwordSource(), state});
    devices.push_back(std::move(json));
  }
  out.doc()["devices"] = std::move(devices);
  // Thrown after the empty list is in the document but before any table is printed.
  if (file.devices.empty()) throw nothingArrived("devices", file.path + " names no device");
  out.line(table.render() + std::to_string(reachable) + " of " + std::to_string(checked) +
           " devices reachable (" + file.path + ")");
  // The table is already out by now, so the failure does not hide it. With 3 checked and 2
  // reachable the message says 1 of 3. A file with only P2P entries gives 0 and 0 and passes.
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

// The connection and stream options are checked before the session is made, so a check that throws
// ends the command before the plug-in is used.
void runChannels(const ChannelsOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const int streamType = resolveStreamType(options.stream);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  out.doc()["plugin"] = session.path();
  out.doc()["stream_type"] = streamType;
  // Both a count still at the kNotWritten marker and a count of zero or less end here, so the loop
  // below has at least one channel to try.
  if (info.channelCount == kNotWritten || info.channelCount <= 0)
    throw nothingArrived("Qorv_LoginDevice", "the device reports no channels");
  Table table({{"ch", true}, {"live"}, {"picture"}});
  Json channels = Json::array();
  int answering = 0;
  // An interrupt ends the loop between two channels and the rows so far are still printed. The
  // summary keeps the device's full count: stopped after two live channels of eight, it reads "2
  // of 8".
  for (int c = 0; c < info.channelCount && !interrupted(); ++c) {
    // Channels are probed one after another, so the waits add up: at the default 3 seconds, 16
    // silent channels can take about 48 seconds. A channel without video is a row with its error,
    // not a failure of the command.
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
  // The parser stores into these fields and the callback reads them after this function has
  // returned, so the callback holds a shared pointer to them. It holds `cli` only by reference, so
  // `cli` must outlive the callbacks.
  auto devices = std::make_shared<DevicesOptions>();
  CLI::App* devicesCommand =
      cli.add(cli.app(), "devices",
              "list the device file's devices and whether each answers on its port (exit 5 if one "
              "does not)",
              [&cli, devices](Output& out) { runDevices(*devices, cli, out); });
  devicesCommand
      ->add_option("--timeout", devices->timeoutMilliseconds,
                   "milliseconds to wait for each device's port")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();

  auto channels = std::make_shared<ChannelsOptions>();
  CLI::App* channelsCommand =
      cli.add(cli.app(), "channels", "list a device's channels and what live video each delivers",
              [&cli, channels](Output& out) { runChannels(*channels, cli, out); });
  cli.addDeviceOptions(*channelsCommand, channels->plugin, channels->connection);
  channelsCommand->add_option("--stream", channels->stream, "main or a sub stream")
      ->capture_default_str();
  channelsCommand
      ->add_option("-s,--seconds", channels->seconds,
                   "how long to wait for each channel's first frame")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
