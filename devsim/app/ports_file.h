// The ports a --free-ports site got, kept in a small JSON file between runs: a restarted
// site takes them again, so hosts that keep its device file (and the environment lines it
// printed) find it where it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "devsim/config.h"

namespace qorv::devsim {

class Site;

struct RememberedPorts {
  std::map<std::string, std::uint16_t> devices;  // device name -> port
  std::optional<std::uint16_t> discovery, calmothDiscovery, control, relay;
};

// The ports file beside a device file: FILE.ports.
std::filesystem::path portsFileBeside(const std::filesystem::path& deviceFile);

// What `path` remembers; empty when there is no file yet. Nothing, with `error` set, when
// it cannot be read, is no regular file (it is never opened in a way that could block),
// or holds something other than the ports this program wrote.
std::optional<RememberedPorts> readPortsFile(const std::filesystem::path& path, std::string& error);

// Gives every device and service of `config` that `ports` remembers its port again, as a
// wish: one that is taken when the site starts moves to any free port. Services whose
// port the command line names (`keepControl`, `keepDiscovery`) are left alone.
void wishForRememberedPorts(const RememberedPorts& ports, SiteConfig& config, bool keepControl,
                            bool keepDiscovery);

// Writes the ports of the running `site` to `path` (a new file renamed over it); empty on
// success, else what went wrong.
std::string writePortsFile(const Site& site, const std::filesystem::path& path);

}  // namespace qorv::devsim
