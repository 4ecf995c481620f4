// The device file of a running site, for hosts that take their devices by name: one
// entry per device (plug-in, address, port, user, password file, and for a Brivane device
// its channel layout), and a second entry "<name>-p2p" for each Calmoth device the site's
// P2P relay reaches. Passwords go into one file per device beside the device file (mode
// 0600, always a new file of the program's own), never into the YAML itself.
#pragma once

#include <string>

namespace qorv::devsim {

class Site;

struct DeviceFileResult {
  int entries = 0;
  std::string error;  // empty on success
};

// Writes `path` and the password files beside it, replacing regular files of the same
// names by new files (safe_file.h): what was there, a hard link to another file
// included, is never written into. Refused, with nothing written, when the folder is
// missing or what is at one of the names is not a regular file (a FIFO, a folder, ...).
DeviceFileResult writeDeviceFile(const Site& site, const std::string& path);

}  // namespace qorv::devsim
