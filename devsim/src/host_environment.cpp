/*
 * Pairs each environment variable name in a fixed table with a service label and the port the
 * given Site reports for it, read through the row's member pointer while the list is built.
 */
#include "devsim/host_environment.h"

#include "devsim/site.h"

namespace qorv::devsim {

namespace {

struct VariableRow {
  const char* name;
  const char* service;
  std::uint16_t (Site::*port)() const;
};

constexpr VariableRow kVariables[] = {
    {"QORV_LANSCAN_PORT", "discovery", &Site::discoveryPort},
    {"QORV_CMNETSDK_DISCOVERY_PORT", "Calmoth discovery", &Site::calmothDiscoveryPort},
    {"QORV_LINKPROXY_RELAY_PORT", "P2P relay", &Site::relayPort},
};

}  // namespace

std::vector<HostVariable> hostVariables(const Site& site) {
  std::vector<HostVariable> out;
  for (const VariableRow& v : kVariables) out.push_back({v.name, v.service, (site.*v.port)()});
  return out;
}

}  // namespace qorv::devsim
