// discover: the devices that answer on the local network (Qorv_SearchDevice).
#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

// The listening time goes to the plug-in in slices of at most this: its call cannot be cut
// short, so Ctrl+C ends the discovery after the slice under way.
constexpr int kSliceMilliseconds = 500;

// The text fields sit in fixed-size arrays, so each one is read with its own sizeof as the bound
// and passed through printableText before it can reach a terminal or the JSON. The numbers are
// copied as they are.
DiscoveredDevice fromRecord(const DevSearchInfo& d) {
  DiscoveredDevice device;
  device.name = printableText(fixedText(d.name, sizeof d.name));
  device.address = printableText(fixedText(d.ipAddress, sizeof d.ipAddress));
  device.user = printableText(fixedText(d.userName, sizeof d.userName));
  device.mac = printableText(fixedText(d.macAddress, sizeof d.macAddress));
  device.port = d.port;
  device.deviceClass = d.deviceClass;
  device.adapterId = d.adapterId;
  return device;
}

// Name, user, class and adapter are left out on purpose of the match: a device that changes its
// name between two slices stays one entry. The same address with another port counts as a second
// device.
bool sameDevice(const DiscoveredDevice& a, const DiscoveredDevice& b) {
  return a.address == b.address && a.port == b.port && a.mac == b.mac;
}

}  // namespace

// Splits the wait into slices and merges the answers of each: 1200 ms becomes calls of 500, 500
// and 200 ms. A wait of 0 still makes one call, with a slice of 0. Interruption is looked at
// between slices, so what the slice under way brought in is merged first.
DiscoveryResult discoverDevices(Session& session, int waitMilliseconds, ProgressBar& progress) {
  DiscoveryResult result;
  const auto start = SteadyClock::now();
  int left = waitMilliseconds;
  do {
    const int slice = std::min(left, kSliceMilliseconds);
    // This counts the time asked for, not the time gone by: a call that returns early still uses
    // up its slice.
    left -= slice;
    // The call blocks for its listening time: it runs on a thread of its own so the wait
    // can show. The array and count belong to that thread until it ends.
    auto devices = std::make_unique<DevSearchInfo[]>(kMaxDiscoveredDevices);
    // Starting at 0 means that a call which fails without setting the count adds no devices.
    int count = 0;
    // The future is declared after the array and the count, so it is destroyed before them, and a
    // future from std::async waits for its thread when destroyed. Should the progress update
    // throw, the thread has ended before its buffers go.
    auto call = std::async(std::launch::async, [&] {
      return session.api().SearchDevice(devices.get(), &count, slice);
    });
    while (call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const double elapsed = millisecondsSince(start);
      // The elapsed time runs from the start of the whole discovery, so the bar does not fall back
      // at a new slice. A wait of 0 has no ratio and shows as full.
      progress.update(waitMilliseconds > 0 ? elapsed / waitMilliseconds : 1.0,
                      std::to_string(static_cast<int>(elapsed)) + " of " +
                          std::to_string(waitMilliseconds) + " ms");
    }
    // Once get() returns, the array and the count belong to this thread again. An exception from
    // the call comes out here too.
    const bool ok = call.get();
    // One slice that returned true is enough, so a false result means that no slice succeeded.
    result.callResult = result.callResult || ok;
    // The count comes from the plug-in and bounds the loop below: -1 becomes 0, and a value above
    // the array's size becomes that size.
    count = std::clamp(count, 0, kMaxDiscoveredDevices);
    // A device answers every probe: it is listed once.
    for (int i = 0; i < count; ++i) {
      DiscoveredDevice device = fromRecord(devices[i]);
      const bool known = std::any_of(result.devices.begin(), result.devices.end(),
                                     [&](const DiscoveredDevice& d) { return sameDevice(d, device); });
      // The first answer wins; later ones for the same device are dropped, even if their name or
      // class differs.
      if (!known) result.devices.push_back(std::move(device));
    }
  } while (left > 0 && !interrupted());
  result.milliseconds = millisecondsSince(start);
  // An interrupted discovery leaves the bar unfinished; runDiscover then reports it with its own
  // message.
  if (!interrupted()) progress.finish(std::to_string(result.devices.size()) + " devices");
  return result;
}

Json discoveredJson(const DiscoveredDevice& device) {
  return Json{{"name", device.name},
              {"address", device.address},
              {"port", device.port},
              {"mac", device.mac},
              {"class", device.deviceClass},
              {"class_name", deviceClassName(device.deviceClass)},
              {"default_user", device.user},
              {"adapter_id", device.adapterId}};
}

namespace {

// The default of 3000 ms makes six slices of 500 ms.
struct DiscoverOptions {
  std::string plugin;
  int waitMilliseconds = 3000;
};

// The JSON fields are set before any of the failures below is thrown, so they are in the document
// whichever way the run ends.
void runDiscover(const DiscoverOptions& options, const Cli& cli, Output& out) {
  Session session(options.plugin, cli.global().adapterId);
  ProgressBar progress(out, "discovery");
  const DiscoveryResult result = discoverDevices(session, options.waitMilliseconds, progress);

  Json devices = Json::array();
  Table table({{"#", true}, {"name"}, {"class"}, {"address"}, {"port", true}, {"mac"},
               {"user"}, {"adapter", true}});
  for (std::size_t i = 0; i < result.devices.size(); ++i) {
    const DiscoveredDevice& d = result.devices[i];
    devices.push_back(discoveredJson(d));
    table.add({std::to_string(i), d.name, deviceClassName(d.deviceClass), d.address,
               std::to_string(d.port), d.mac, d.user, std::to_string(d.adapterId)});
  }
  out.doc()["plugin"] = session.path();
  out.doc()["wait_ms"] = options.waitMilliseconds;
  out.doc()["result"] = result.callResult;
  out.doc()["devices"] = std::move(devices);
  // Interruption is tested before the empty list, so Ctrl+C with no device found reports the
  // interruption and not a network where nothing answers.
  if (interrupted()) {
    // What answered so far is still worth seeing.
    if (!result.devices.empty()) out.line(table.render());
    throw Failure(kExitInterrupted, "interrupted after " +
                                        std::to_string(static_cast<int>(result.milliseconds)) +
                                        " ms; " + std::to_string(result.devices.size()) +
                                        " devices so far");
  }
  if (result.devices.empty()) {
    throw nothingArrived("Qorv_SearchDevice",
                         "no device answered within " + std::to_string(options.waitMilliseconds) +
                             " ms" + (result.callResult ? "" : " (the call returned false)"));
  }
  out.line(table.render() + std::to_string(result.devices.size()) + " device" +
           (result.devices.size() == 1 ? "" : "s") + " in " +
           std::to_string(options.waitMilliseconds) + " ms");
  // Devices in the list outweigh a false return: the command still succeeds and adds this note.
  // With an empty list the same false goes into the failure message above.
  if (!result.callResult) out.note("Qorv_SearchDevice returned false; the list may be partial");
}

}  // namespace

// The parser fills the options after this function has returned, so they live in a shared_ptr that
// the callback holds a copy of. The Cli is held by reference and has to outlive the callback.
void registerDiscoverCommand(Cli& cli) {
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
