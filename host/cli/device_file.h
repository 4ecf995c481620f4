// The device file: named devices, so that a command says `--device lobby` instead of the
// plug-in, address, port, user and password each time. YAML:
//
//   devices:
//     lobby:
//       plugin: brivane            # brivane | calmoth | a path to a plug-in
//       address: 127.0.0.1         # host name or address; for p2p: the device ID
//       port: 38000
//       user: admin                # default admin
//       password-env: QORV_PW_LOBBY  # or
//       password-file: lobby.pw    # first line; relative to the device file's folder
//       p2p: false                 # optional
//       adapter-id: 4              # optional
//       analog-channels: 4         # optional, Brivane only: the device's channel numbering,
//       first-analog-channel: 1    #   which its key frames need (default 1)
//       first-ip-channel: 33       #   (default 33); the IP channels: the rest of its count
//
// The file is found by --devices FILE, else QORV_HOST_DEVICES, else "qorv-devices.yaml" in
// the current folder. Passwords never sit in the file itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace qorv::host::cli {

inline constexpr const char* kDefaultDeviceFile = "qorv-devices.yaml";
inline constexpr const char* kDeviceFileVariable = "QORV_HOST_DEVICES";

struct DeviceEntry {
  std::string name;
  std::string plugin;  // a name, or an absolute path
  ConnectionOptions connection;  // the password not read yet
  std::string passwordEnv;
  std::string passwordFile;  // absolute
  std::optional<int> adapterId;
  int line = 0;  // where the entry starts (1-based)

  // "env QORV_PW_LOBBY", "file /etc/qorv/lobby.pw", "none".
  std::string passwordSource() const;
  // The password from its variable or file; throws Failure (exit 2) when it cannot be read.
  std::string readPassword() const;
};

struct DeviceFile {
  std::string path;
  std::vector<DeviceEntry> devices;

  const DeviceEntry* find(const std::string& name) const;
};

// The path the file is read from: `given`, else the variable, else the default, made
// absolute against the current folder.
std::string deviceFilePath(const std::string& given);

// Reads and checks the file; throws Failure (exit 2) naming the line and column of what is
// wrong (an unknown key, a missing port, a value of the wrong kind or out of range, a channel
// layout without its analog count or for a plug-in other than Brivane).
DeviceFile readDeviceFile(const std::string& path);

}  // namespace qorv::host::cli
