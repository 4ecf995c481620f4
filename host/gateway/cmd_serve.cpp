// serve: every camera of the served devices as RTSP mounts (see include/rtsp_gateway.h),
// as a service: events as they happen, SIGTERM/SIGINT a normal stop, SIGHUP reads the
// device file again.
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_app.h"
#include "device_file.h"
#include "failure.h"
#include "gateway_commands.h"
#include "options.h"
#include "rtsp_gateway.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace {

// Filled by the command line parser after registerServeCommand() has returned. linger and
// statsEvery are in seconds, fractions allowed; runServe() turns them into milliseconds.
struct ServeOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::vector<std::string> devices;
  std::string address = "127.0.0.1";
  int port = 8554;
  double linger = 3;
  double statsEvery = 0;
};

// A port or p2p on the command line means one device from the options. The same test picks the
// source at the start and decides on SIGHUP whether there is a file to read again.
bool fromOptions(const ServeOptions& options) {
  return options.connection.port != 0 || options.connection.p2p;
}

// Builds the whole list before anything is changed, at the start and again for a SIGHUP. It throws
// rather than return an empty or partial list from the file, so a caller can keep what it has.
std::vector<gateway::ServedDevice> servedDevices(const ServeOptions& options, const Cli& cli) {
  std::vector<gateway::ServedDevice> served;
  // One device from the usual options, mounted as "default".
  if (fromOptions(options)) {
    if (!options.devices.empty()) throw usageError("--device and --port exclude each other");
    checkPlugin(options.plugin);
    checkConnection(options.connection);
    served.push_back({"default", options.plugin, options.connection, cli.global().adapterId});
    return served;
  }
  const DeviceFile file = readDeviceFile(deviceFilePath(cli.global().devicesFile));
  // Names are checked before the list is built, so a misspelt --device is an error instead of a
  // device silently left out. The check holds for a reload too, when a named device may have gone
  // from the file.
  for (const std::string& name : options.devices)
    if (!file.find(name)) throw usageError("no device '" + name + "' in " + file.path);
  for (const DeviceEntry& entry : file.devices) {
    // No --device at all selects every entry. The result follows the order of the file, and a name
    // given twice still yields one device, since the loop runs over the entries and not over the
    // options.
    if (!options.devices.empty() && std::find(options.devices.begin(), options.devices.end(),
                                              entry.name) == options.devices.end())
      continue;
    // A copy, so that the password goes into the served device and not into the file's entry.
    // readPassword() is called on each reading for the selected devices only.
    ConnectionOptions connection = entry.connection;
    connection.password = entry.readPassword();
    // An adapter id in the device's own entry wins over the global one.
    served.push_back(
        {entry.name, entry.plugin, connection, entry.adapterId.value_or(cli.global().adapterId)});
  }
  if (served.empty()) throw usageError(file.path + " names no device to serve");
  return served;
}

// "2027-01-03T22:15:04.123+01:00": when a log line was written.
std::string logTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // The date part takes 19 characters and its terminator; the zone, such as "+0100", takes 5 and
  // its terminator.
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  // strftime gives the zone without a colon, so it is printed in two pieces: "+0100" becomes
  // "+01", a colon and "00". Microseconds are cut, not rounded, to milliseconds: 123987 gives 123.
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, static_cast<int>(now.tv_usec / 1000),
                zone, zone + 3);
  return text;
}

// The gateway's events on the tool's output, from any of its threads: with --json one
// JSON line each on stdout; otherwise the serving address and the mounts' URLs on stdout
// (a script reads them there, also with -q), everything else on stderr after its time.
class EventPrinter {
 public:
  explicit EventPrinter(Output& out) : m_out(out) {}

  void operator()(const gateway::EventRecord& record, const std::string& text) {
    // Held from taking the time to the end of the write, so lines of different threads do not mix
    // and are written in the order they were stamped.
    std::lock_guard lock(m_mutex);
    gateway::EventRecord stamped = record;
    const std::string time = logTime();
    stamped["time"] = time;
    // A record without an event name counts as an ordinary one and follows --json and -q.
    const std::string event = record.value("event", "");
    if (m_out.json() || event == "serving" || event == "mounted")
      m_out.stream(stamped, text);
    else if (!m_out.quiet())
      m_out.err() << time << " " << text << std::endl;
  }

 private:
  std::mutex m_mutex;
  Output& m_out;
};

// The device list is made first, so a wrong option or an unreadable file ends the command before
// the gateway exists.
void runServe(const ServeOptions& options, const Cli& cli, Output& out) {
  const auto devices = servedDevices(options, cli);
  gateway::GatewaySettings settings;
  settings.address = options.address;
  settings.port = options.port;
  // Seconds to whole milliseconds, the rest cut off: 0.5 becomes 500.
  settings.linger = std::chrono::milliseconds(static_cast<long>(options.linger * 1000));
  settings.statsEvery = std::chrono::milliseconds(static_cast<long>(options.statsEvery * 1000));
  // Shared by the gateway's callback and the reload below, so both write under the same lock.
  auto printer = std::make_shared<EventPrinter>(out);
  gateway::RtspGateway gateway(
      settings, [printer](const gateway::EventRecord& record, const std::string& text) {
        (*printer)(record, text);
      });
  // Before start(): the default action of SIGHUP ends the process, so one that came during the
  // start would otherwise stop the service.
  installHangupHandler();
  gateway.start(devices);
  // Asked for after start(), because with port 0 the number is not known until the socket is
  // bound.
  out.doc()["rtsp_port"] = gateway.boundPort();
  // The first callback tells run() when to stop; the second does nothing unless a SIGHUP is
  // pending.
  gateway.run([] { return interrupted(); },
              [&] {
                if (!takeHangup()) return;
                if (fromOptions(options)) {
                  (*printer)({{"event", "reload"}, {"ok", false}, {"reason", "no device file"}},
                             "SIGHUP: serving one device from the options, no device file to "
                             "read again");
                  return;
                }
                try {
                  // The new list is complete before apply() sees it. A failure while reading
                  // leaves the running devices untouched and is reported as a reload that did not
                  // happen.
                  const auto again = servedDevices(options, cli);
                  (*printer)({{"event", "reload"}, {"ok", true}, {"devices", again.size()}},
                             "SIGHUP: the device file read again, " + std::to_string(again.size()) +
                                 " devices");
                  gateway.apply(again);
                } catch (const Failure& failure) {
                  (*printer)({{"event", "reload"}, {"ok", false}, {"reason", failure.message()}},
                             "SIGHUP: the device file was not read again, serving as before: " +
                                 failure.message());
                }
              });
  // SIGINT and SIGTERM are how a service is stopped: every view stopped and every device
  // logged out above, the plug-ins uninitialised when the gateway goes. That is success.
  setInterrupted(false);
}

}  // namespace

// The options live in a shared pointer because the callback runs long after this function has
// returned. cli is captured by reference and has to outlive the command.
void registerServeCommand(Cli& cli) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command =
      cli.add(cli.app(), "serve",
              "serve every camera as rtsp://HOST:PORT/<plugin>/<device>/<channel>/<main|sub> "
              "(H.264 + PCMA) until SIGTERM or Ctrl+C; SIGHUP reads the device file again",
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
  command
      ->add_option("--stats-every", options->statsEvery,
                   "seconds between per-mount figures (clients, bit rate, frames, gaps); 0: none")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
