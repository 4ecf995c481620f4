// serve: every camera of the served devices as RTSP mounts (see gateway/rtsp_gateway.h).
#include <memory>
#include <string>
#include <vector>

#include "cli_app.h"
#include "commands.h"
#include "device_file.h"
#include "failure.h"
#include "options.h"
#include "rtsp_gateway.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace {

// Filled by CLI11 when the command line is parsed and read later by runServe. The values here
// stand when an option is not given, and capture_default_str shows some of them in the help.
struct ServeOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::vector<std::string> devices;
  std::string address = "127.0.0.1";
  int port = 8554;
  double linger = 3;
};

// Builds the list of devices from one of two sources: the connection options alone when a port or
// P2P is set, otherwise the device file, narrowed by the --device names. Throws a usage error
// rather than returning an empty list.
std::vector<gateway::ServedDevice> servedDevices(const ServeOptions& options, const Cli& cli) {
  std::vector<gateway::ServedDevice> served;
  // One device from the usual options, mounted as "default".
  if (options.connection.port != 0 || options.connection.p2p) {
    if (!options.devices.empty()) throw usageError("--device and --port exclude each other");
    checkPlugin(options.plugin);
    checkConnection(options.connection);
    served.push_back({"default", options.plugin, options.connection, cli.global().adapterId});
    return served;
  }
  const DeviceFile file = readDeviceFile(deviceFilePath(cli.global().devicesFile));
  // Names are checked before any entry is used, so one mistyped name stops the command instead of
  // silently serving fewer devices.
  for (const std::string& name : options.devices)
    if (!file.find(name)) throw usageError("no device '" + name + "' in " + file.path);
  for (const DeviceEntry& entry : file.devices) {
    // An empty --device list means no filter, so every entry passes.
    if (!options.devices.empty() &&
        std::find(options.devices.begin(), options.devices.end(), entry.name) ==
            options.devices.end())
      continue;
    // Works on a copy because the file is const. The password is read only for entries that passed
    // the filter, so a skipped device cannot make the command fail here.
    ConnectionOptions connection = entry.connection;
    connection.password = entry.readPassword();
    // An adapter id in the entry wins over the global one.
    served.push_back({entry.name, entry.plugin, connection,
                      entry.adapterId.value_or(cli.global().adapterId)});
  }
  if (served.empty()) throw usageError(file.path + " names no device to serve");
  return served;
}

void runServe(const ServeOptions& options, const Cli& cli, Output& out) {
  const auto devices = servedDevices(options, cli);
  gateway::GatewaySettings settings;
  settings.address = options.address;
  settings.port = options.port;
  // Seconds may be fractional: 2.5 becomes 2500 ms. The 3600 s limit on the option keeps the
  // product at 3,600,000, within a 32-bit long.
  settings.linger = std::chrono::milliseconds(static_cast<long>(options.linger * 1000));
  gateway::RtspGateway gateway(settings, [&out](const std::string& line) { out.note(line); });
  gateway.start(devices);
  // Prints the bound port, not options.port, since port 0 asks for any free one.
  out.note("serving RTSP on " + options.address + ":" + std::to_string(gateway.boundPort()) +
           " (Ctrl+C ends)");
  gateway.run([] { return interrupted(); });
  out.doc()["rtsp_port"] = gateway.boundPort();
  // Ends as interrupted (the command line's rule) once the gateway has stopped every view,
  // logged out and uninitialised the plug-ins.
}

}  // namespace

void registerServeCommand(Cli& cli) {
  // Shared ownership keeps the options alive after this function returns: CLI11 holds references
  // to the fields, and the callback reads them once parsing is done. The callback holds cli by
  // reference, so cli must outlive it.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = cli.add(
      cli.app(), "serve",
      "serve every camera as rtsp://HOST:PORT/<plugin>/<device>/<channel>/<main|sub> "
      "(H.264 + PCMA) until Ctrl+C",
      [&cli, options](Output& out) { runServe(*options, cli, out); });
  addPluginOption(*command, options->plugin, false);
  addConnectionOptions(*command, options->connection);
  command
      ->add_option("-d,--device", options->devices,
                   "serve only these devices of the device file (default: all of them; with "
                   "--port one device from the options, mounted as 'default')")
      ->group("Connection");
  command->add_option("--rtsp-port", options->port, "RTSP port (0: any free one, printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command
      ->add_option("--rtsp-address", options->address,
                   "address to listen on; the mounts ask no password, so the default keeps "
                   "them on this machine (0.0.0.0: every interface)")
      ->capture_default_str();
  command
      ->add_option("--linger", options->linger,
                   "seconds a live view stays open after its last client left")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
