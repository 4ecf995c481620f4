// discover: the devices that answer on the local network (Qorv_SearchDevice).
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

// Runs one timed search through a plug-in session and lists the devices that answered. The search
// needs no login; its result fills the JSON document and a table before the outcome is judged. An
// interrupt is judged first, then an empty list, and only then is the table printed as a success.
// A search call that returned false fails the command only if it also found nothing.
struct DiscoverOptions {
  std::string plugin;
  int waitMilliseconds = 3000;
};

void runDiscover(const DiscoverOptions& options, const Cli& cli, Output& out) {
  Session session(options.plugin, cli.global().adapterId);
  ProgressBar progress(out, "discovery");
  const DiscoveryResult result = discoverDevices(session, options.waitMilliseconds, progress);

  Json devices = Json::array();
  Table table({{"#", true},
               {"name"},
               {"class"},
               {"address"},
               {"port", true},
               {"mac"},
               {"user"},
               {"adapter", true}});
  // The # column is the position in this result, counted from 0.
  for (std::size_t i = 0; i < result.devices.size(); ++i) {
    const DiscoveredDevice& d = result.devices[i];
    devices.push_back(discoveredJson(d));
    table.add({std::to_string(i), d.name, deviceClassName(d.deviceClass), d.address,
               std::to_string(d.port), d.mac, d.user, std::to_string(d.adapterId)});
  }
  // The document is filled before any of the throws below, so the interrupted and the empty case
  // leave the same keys in it as a full result.
  out.doc()["plugin"] = session.path();
  out.doc()["wait_ms"] = options.waitMilliseconds;
  out.doc()["result"] = result.callResult;
  out.doc()["devices"] = std::move(devices);
  // Tested before the empty list: a search stopped early with no answers is reported as
  // interrupted, not as a network without devices.
  if (interrupted()) {
    // What answered so far is still worth seeing.
    if (!result.devices.empty()) out.line(table.render());
    throw Failure(kExitInterrupted,
                  "interrupted after " + std::to_string(static_cast<int>(result.milliseconds)) +
                      " ms; " + std::to_string(result.devices.size()) + " devices so far");
  }
  // The call's false result is added to the message here, because it may explain the empty list.
  if (result.devices.empty()) {
    throw nothingArrived("Qorv_SearchDevice",
                         "no device answered within " + std::to_string(options.waitMilliseconds) +
                             " ms" + (result.callResult ? "" : " (the call returned false)"));
  }
  out.line(table.render() + std::to_string(result.devices.size()) + " device" +
           (result.devices.size() == 1 ? "" : "s") + " in " +
           std::to_string(options.waitMilliseconds) + " ms");
  // With devices in hand a false result is only a note, and the command still succeeds.
  if (!result.callResult) out.note("Qorv_SearchDevice returned false; the list may be partial");
}

}  // namespace

void registerDiscoverCommand(Cli& cli) {
  // Shared with the callback, which runs after this function has returned.
  auto options = std::make_shared<DiscoverOptions>();
  CLI::App* command =
      cli.add(cli.app(), "discover", "list the devices that answer on the local network",
              [&cli, options](Output& out) { runDiscover(*options, cli, out); });
  addPluginOption(*command, options->plugin);
  command->add_option("-w,--wait", options->waitMilliseconds, "listening time in milliseconds")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
