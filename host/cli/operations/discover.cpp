// Qorv_SearchDevice: the devices that answer on the local network.
#include <algorithm>
#include <future>
#include <thread>

#include "codes.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

namespace {

// The listening time goes to the plug-in in slices of at most this: its call cannot be cut
// short, so Ctrl+C ends the discovery after the slice under way.
constexpr int kSliceMilliseconds = 500;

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

bool sameDevice(const DiscoveredDevice& a, const DiscoveredDevice& b) {
  return a.address == b.address && a.port == b.port && a.mac == b.mac;
}

}  // namespace

DiscoveryResult discoverDevices(Session& session, int waitMilliseconds, ProgressBar& progress) {
  DiscoveryResult result;
  const auto start = SteadyClock::now();
  int left = waitMilliseconds;
  do {
    const int slice = std::min(left, kSliceMilliseconds);
    left -= slice;
    // The call blocks for its listening time: it runs on a thread of its own so the wait
    // can show. The array and count belong to that thread until it ends.
    auto devices = std::make_unique<DevSearchInfo[]>(kMaxDiscoveredDevices);
    int count = 0;
    auto call = std::async(std::launch::async, [&] {
      return session.api().SearchDevice(devices.get(), &count, slice);
    });
    while (call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const double elapsed = millisecondsSince(start);
      progress.update(waitMilliseconds > 0 ? elapsed / waitMilliseconds : 1.0,
                      std::to_string(static_cast<int>(elapsed)) + " of " +
                          std::to_string(waitMilliseconds) + " ms");
    }
    const bool ok = call.get();
    result.callResult = result.callResult || ok;
    count = std::clamp(count, 0, kMaxDiscoveredDevices);
    // A device answers every probe: it is listed once.
    for (int i = 0; i < count; ++i) {
      DiscoveredDevice device = fromRecord(devices[i]);
      const bool known =
          std::any_of(result.devices.begin(), result.devices.end(),
                      [&](const DiscoveredDevice& d) { return sameDevice(d, device); });
      if (!known) result.devices.push_back(std::move(device));
    }
  } while (left > 0 && !interrupted());
  result.milliseconds = millisecondsSince(start);
  if (!interrupted()) progress.finish(std::to_string(result.devices.size()) + " devices");
  return result;
}

Json discoveredJson(const DiscoveredDevice& device) {
  return Json{{"name", device.name},         {"address", device.address},
              {"port", device.port},         {"mac", device.mac},
              {"class", device.deviceClass}, {"class_name", deviceClassName(device.deviceClass)},
              {"default_user", device.user}, {"adapter_id", device.adapterId}};
}

}  // namespace qorv::host::cli
