#include "device_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "failure.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeviceKeys[] = {
    "plugin", "address", "port", "user", "password-env", "password-file", "p2p", "adapter-id",
    "analog-channels", "first-analog-channel", "first-ip-channel"};

// "qorv-devices.yaml:4:7: ..."; exit 2, as for any other bad setting.
[[noreturn]] void fail(const std::string& path, const YAML::Mark& mark, const std::string& what) {
  std::string where = path;
  if (mark.line >= 0) where += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
  throw Failure(kExitUsage, where + ": " + what,
                Json{{"path", path}, {"line", mark.line + 1}, {"column", mark.column + 1},
                     {"reason", what}});
}

template <class T>
T scalar(const std::string& path, const YAML::Node& node, const std::string& key, const char* kind) {
  if (!node.IsScalar()) fail(path, node.Mark(), key + ": expected " + kind);
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    fail(path, node.Mark(), key + ": expected " + kind + ", not '" + node.Scalar() + "'");
  }
}

// A whole number from `low` to `high`.
int number(const std::string& path, const YAML::Node& node, const std::string& key, int low,
           int high) {
  const int value = scalar<int>(path, node, key, "a number");
  if (value < low || value > high)
    fail(path, node.Mark(),
         key + ": expected " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

std::string relativeTo(const fs::path& folder, const std::string& path) {
  const fs::path p(path);
  return (p.is_absolute() ? p : folder / p).lexically_normal().string();
}

DeviceEntry readEntry(const std::string& path, const fs::path& folder, const std::string& name,
                      const YAML::Node& node, const YAML::Mark& nameMark) {
  if (!node.IsMap()) fail(path, node.Mark(), "device " + name + ": expected its settings");
  DeviceEntry entry;
  entry.name = name;
  entry.line = nameMark.line + 1;
  bool hasPort = false;
  std::optional<int> analogChannels, firstAnalogChannel, firstIpChannel;
  std::optional<std::pair<std::string, YAML::Mark>> layoutKey;  // the first one given
  for (const auto& item : node) {
    const std::string key = item.first.as<std::string>();
    const YAML::Node& value = item.second;
    bool known = false;
    for (std::string_view k : kDeviceKeys) known = known || k == key;
    if (!known) fail(path, item.first.Mark(), "device " + name + ": unknown key '" + key + "'");
    if (key == "plugin") {
      entry.plugin = scalar<std::string>(path, value, key, "brivane, calmoth or a path");
      if (entry.plugin.find('/') != std::string::npos) entry.plugin = relativeTo(folder, entry.plugin);
    } else if (key == "address") {
      entry.connection.address = scalar<std::string>(path, value, key, "an address");
    } else if (key == "port") {
      entry.connection.port = scalar<int>(path, value, key, "a port number");
      if (entry.connection.port < 1 || entry.connection.port > 65535)
        fail(path, value.Mark(), "port: expected 1 to 65535");
      hasPort = true;
    } else if (key == "user") {
      entry.connection.user = scalar<std::string>(path, value, key, "a user name");
    } else if (key == "password-env") {
      entry.passwordEnv = scalar<std::string>(path, value, key, "a variable name");
    } else if (key == "password-file") {
      entry.passwordFile = relativeTo(folder, scalar<std::string>(path, value, key, "a file"));
    } else if (key == "p2p") {
      entry.connection.p2p = scalar<bool>(path, value, key, "true or false");
    } else if (key == "adapter-id") {
      entry.adapterId = scalar<int>(path, value, key, "a number");
    } else {
      // The channel layout (channel_layout.h), checked as a whole below.
      if (!layoutKey) layoutKey.emplace(key, item.first.Mark());
      if (key == "analog-channels")
        analogChannels = number(path, value, key, 0, 255);
      else if (key == "first-analog-channel")
        firstAnalogChannel = number(path, value, key, 0, 65535);
      else
        firstIpChannel = number(path, value, key, 0, 65535);
    }
  }
  if (entry.plugin.empty()) fail(path, nameMark, "device " + name + ": no plugin");
  if (entry.connection.address.empty()) fail(path, nameMark, "device " + name + ": no address");
  if (!hasPort && !entry.connection.p2p)
    fail(path, nameMark, "device " + name + ": no port (and not p2p)");
  if (!entry.passwordEnv.empty() && !entry.passwordFile.empty())
    fail(path, nameMark, "device " + name + ": password-env and password-file exclude each other");
  if (layoutKey) {
    const auto& [key, mark] = *layoutKey;
    // Without the analog count no IP channel can be told from an analog one.
    if (!analogChannels) fail(path, mark, "device " + name + ": " + key + " needs analog-channels");
    // Only Brivane's key frames take the device's own channel numbers.
    if (familyFromPath(entry.plugin) != Family::brivane)
      fail(path, mark,
           "device " + name + ": " + key + ": a channel layout is for a Brivane plug-in, not '" +
               entry.plugin + "'");
    ChannelLayout layout;
    layout.analogChannels = *analogChannels;
    layout.firstAnalogChannel = firstAnalogChannel.value_or(layout.firstAnalogChannel);
    layout.firstIpChannel = firstIpChannel.value_or(layout.firstIpChannel);
    entry.connection.channelLayout = layout;
  }
  return entry;
}

}  // namespace

std::string DeviceEntry::passwordSource() const {
  if (!passwordEnv.empty()) return "env " + passwordEnv;
  if (!passwordFile.empty()) return "file " + passwordFile;
  return "none";
}

std::string DeviceEntry::readPassword() const {
  if (!passwordEnv.empty()) {
    const char* value = std::getenv(passwordEnv.c_str());
    if (!value)
      throw Failure(kExitUsage, "device " + name + ": " + passwordEnv + " is not set",
                    Json{{"device", name}, {"reason", "password variable not set"}});
    return value;
  }
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!in)
      throw Failure(kExitUsage,
                    "device " + name + ": cannot read " + passwordFile + ": " + std::strerror(errno),
                    Json{{"device", name}, {"path", passwordFile}, {"reason", "cannot read"}});
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return "";
}

const DeviceEntry* DeviceFile::find(const std::string& name) const {
  for (const DeviceEntry& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

std::string deviceFilePath(const std::string& given) {
  std::string path = given;
  if (path.empty())
    if (const char* env = std::getenv(kDeviceFileVariable)) path = env;
  if (path.empty()) path = kDefaultDeviceFile;
  return absoluteUserPath(path);
}

DeviceFile readDeviceFile(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw Failure(kExitUsage, "cannot read the device file " + path + ": " + std::strerror(errno),
                  Json{{"path", path}, {"reason", std::strerror(errno)}});
  YAML::Node root;
  try {
    root = YAML::Load(in);
  } catch (const YAML::ParserException& e) {
    fail(path, e.mark, e.msg);
  }
  DeviceFile file;
  file.path = path;
  if (!root.IsDefined() || root.IsNull()) return file;
  if (!root.IsMap()) fail(path, root.Mark(), "expected 'devices:' at the top");
  const fs::path folder = fs::path(path).parent_path();
  for (const auto& item : root) {
    const std::string key = item.first.as<std::string>();
    if (key != "devices") fail(path, item.first.Mark(), "unknown key '" + key + "'");
    const YAML::Node& devices = item.second;
    if (devices.IsNull()) continue;
    if (!devices.IsMap()) fail(path, devices.Mark(), "devices: expected named devices");
    for (const auto& device : devices) {
      const std::string name = device.first.as<std::string>();
      if (file.find(name)) fail(path, device.first.Mark(), "device " + name + " is named twice");
      file.devices.push_back(readEntry(path, folder, name, device.second, device.first.Mark()));
    }
  }
  return file;
}

}  // namespace qorv::host::cli
