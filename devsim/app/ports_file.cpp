/*
 * Turns the ports of a running site into a small JSON document and back. Reading gives up on the
 * whole document at the first bad field; what it accepts is laid into a site configuration before
 * the start, and the ports the site really got are later written over the old file. One table ties
 * each service's JSON key to the field it is read into and the getter it is written from, so
 * reader and writer agree.
 */
#include "ports_file.h"

#include <nlohmann/json.hpp>

#include "devsim/site.h"
#include "safe_file.h"

namespace qorv::devsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Marks the file as this program's, so that a file of another kind at the same name is
// refused instead of being read as ports or replaced.
constexpr const char* kKindKey = "kind";
constexpr const char* kKind = "qorv-devsim ports";

// One row per service, holding pointers to members so that the same loop serves them all. A new
// service needs a row here and a wish() call in wishForRememberedPorts.
struct ServiceKey {
  const char* key;
  std::optional<std::uint16_t> RememberedPorts::*remembered;
  std::uint16_t (Site::*port)() const;
};
constexpr ServiceKey kServices[] = {
    {"discoveryPort", &RememberedPorts::discovery, &Site::discoveryPort},
    {"calmothDiscoveryPort", &RememberedPorts::calmothDiscovery, &Site::calmothDiscoveryPort},
    {"controlPort", &RememberedPorts::control, &Site::controlPort},
    {"relayPort", &RememberedPorts::relay, &Site::relayPort},
};

// Negative numbers, fractions and strings fail the first test. The range is checked on the wide
// value, since narrowing first would turn 65537 into port 1.
std::optional<std::uint16_t> portOf(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// += appends to the file name itself, so site.yaml gives site.yaml.ports; /= would add a path
// component.
fs::path portsFileBeside(const fs::path& deviceFile) {
  fs::path path = deviceFile;
  path += ".ports";
  return path;
}

std::optional<RememberedPorts> readPortsFile(const fs::path& path, std::string& error) {
  const auto text = readRegularFile(path, error);
  // An empty error is how readRegularFile tells a missing file from one it refused.
  if (!text) {
    if (error.empty()) return RememberedPorts{};  // the first start: nothing to take again
    return std::nullopt;
  }
  const auto bad = [&](const std::string& why) {
    error = path.string() + " is no ports file of qorv-devsim (" + why +
            "); remove it to start on new ports";
    return std::nullopt;
  };
  // With exceptions off, broken JSON becomes a discarded value, which is not an object either, so
  // one test covers both.
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return bad("not a JSON object");
  const auto kind = doc.find(kKindKey);
  if (kind == doc.end() || *kind != kKind)
    return bad(std::string("no \"") + kKindKey + "\": \"" + kKind + "\"");
  RememberedPorts ports;
  for (const auto& [key, value] : doc.items()) {
    // The site name is not compared, so a renamed site keeps its ports.
    if (key == kKindKey || key == "site") continue;
    if (key == "devices") {
      if (!value.is_object()) return bad("devices is not an object");
      for (const auto& [name, port] : value.items()) {
        const auto p = portOf(port);
        if (!p) return bad("the port of device " + name + " is not a number from 1 to 65535");
        ports.devices[name] = *p;
      }
      continue;
    }
    const ServiceKey* service = nullptr;
    for (const ServiceKey& s : kServices)
      if (key == s.key) service = &s;
    if (!service) return bad("unknown field \"" + key + "\"");
    const auto p = portOf(value);
    if (!p) return bad(key + " is not a number from 1 to 65535");
    ports.*(service->remembered) = *p;
  }
  return ports;
}

void wishForRememberedPorts(const RememberedPorts& ports, SiteConfig& config, bool keepControl,
                            bool keepDiscovery) {
  // Devices are matched by name: one that was added since keeps its configured port, and a
  // remembered one no longer configured is ignored.
  for (DeviceConfig& d : config.devices)
    if (const auto it = ports.devices.find(d.name); it != ports.devices.end()) {
      d.port = it->second;
      d.portMayMove = true;
    }
  // A service the site runs (its port is there, 0 after --free-ports) takes its port again.
  const auto wish = [](std::optional<std::uint16_t>& port,
                       const std::optional<std::uint16_t>& remembered, bool& mayMove) {
    if (!port || !remembered) return;
    port = *remembered;
    mayMove = true;
  };
  if (!keepDiscovery) wish(config.discoveryPort, ports.discovery, config.movablePorts.discovery);
  wish(config.calmothDiscoveryPort, ports.calmothDiscovery, config.movablePorts.calmothDiscovery);
  if (!keepControl) wish(config.controlPort, ports.control, config.movablePorts.control);
  wish(config.relayPort, ports.relay, config.movablePorts.relay);
}

std::string writePortsFile(const Site& site, const fs::path& path) {
  json devices = json::object();
  for (const DeviceSummary& d : site.devices()) devices[d.name] = d.port;
  json doc{{kKindKey, kKind}, {"site", site.config().name}, {"devices", devices}};
  // A service on port 0 is left out, because portOf would refuse that 0 on the next start.
  for (const ServiceKey& s : kServices)
    if (const std::uint16_t port = (site.*(s.port))(); port != 0) doc[s.key] = port;
  return replaceFile(path, doc.dump(2) + "\n", FileMode::shared);
}

}  // namespace qorv::devsim
