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
//       relay-port: 37100          # optional, p2p only: the P2P relay's port for this login
//       relay-address: 127.0.0.1   #   (the P2P proxy reaches its relay on loopback only)
//       adapter-id: 4              # optional
//       analog-channels: 4         # optional, Brivane only: the device's channel numbering,
//       first-analog-channel: 1    #   which its key frames need (default 1)
//       first-ip-channel: 33       #   (default 33); the IP channels: the rest of its count
//
// The file is found by --devices FILE, else QORV_HOST_DEVICES, else "qorv-devices.yaml" in
// the current folder. Passwords never sit in the file itself. Each key is given once, each
// device named once; the file is read as a stream of events (not a tree), so that a file of
// many devices takes time and memory in proportion to its length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace qorv::host::cli {

inline constexpr const char* kDefaultDeviceFile = "qorv-devices.yaml";
inline constexpr const char* kDeviceFileVariable = "QORV_HOST_DEVICES";
// What the P2P proxy (LinkProxy) reads to find its relay.
inline constexpr const char* kRelayPortVariable = "QORV_LINKPROXY_RELAY_PORT";
// A password is one short line: a password file is read this far and no further.
inline constexpr std::size_t kPasswordFileLimit = 4096;

struct DeviceEntry {
  std::string name;
  std::string plugin;            // a name, or an absolute path
  ConnectionOptions connection;  // the password not read yet
  std::string passwordEnv;
  std::string passwordFile;  // absolute
  std::optional<int> adapterId;
  std::optional<int> relayPort;  // p2p: the relay's port (kRelayPortVariable) for its logins
  int line = 0;                  // where the entry starts (1-based)

  // "env QORV_PW_LOBBY", "file /etc/qorv/lobby.pw", "none".
  std::string passwordSource() const;
  // The password from its variable or the first line of its file; throws Failure (exit 2)
  // when it cannot be read, when the file is no regular file (a folder, a FIFO, a device)
  // or when its first line is longer than kPasswordFileLimit.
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
// wrong (an unknown key, a key given twice or a device named twice, with both lines, a
// missing port, a value of the wrong kind, a list or a map where a value belongs, a value
// out of range, a channel layout without its analog count or for a plug-in other than
// Brivane, a relay for a device that is not p2p). SIGINT and SIGTERM end the reading
// (Failure, exit 130).
DeviceFile readDeviceFile(const std::string& path);

}  // namespace qorv::host::cli
