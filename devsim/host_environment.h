// The environment variables through which the SDK stand-ins find a site's services: what
// a host needs set to work with a site on other than the stand-ins' default ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::devsim {

class Site;

struct HostVariable {
  std::string name;     // QORV_LANSCAN_PORT, ...
  std::string service;  // what listens on the port, in words
  std::uint16_t port;   // 0: the site does not run that service
};

// One entry per variable, in a fixed order, including those of services the site lacks.
std::vector<HostVariable> hostVariables(const Site& site);

}  // namespace qorv::devsim
