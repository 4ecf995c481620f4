// A device the gateway serves, as the device file (or the command line) gives it.
#pragma once

#include <string>

#include "session.h"

namespace qorv::host::gateway {

struct ServedDevice {
  std::string name;    // the mount's <device>: the device file's name, or "default"
  std::string plugin;  // a plug-in name or path
  cli::ConnectionOptions connection;
  int adapterId = -1;
};

// Whether reading the device file again left `a` as it was (then its mounts and clients
// stay); the password included, so a corrected password file counts as a change.
bool sameDevice(const ServedDevice& a, const ServedDevice& b);

}  // namespace qorv::host::gateway
