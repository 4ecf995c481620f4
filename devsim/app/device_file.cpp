#include "device_file.h"

#include <yaml-cpp/yaml.h>
#include <cctype>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "devsim/site.h"
#include "safe_file.h"

namespace qorv::devsim {

namespace fs = std::filesystem;

namespace {

// A password file name from a device name: only characters that are safe in a file name
// and cannot lead out of the folder; names that would collide get a number.
std::string passwordFileName(const std::string& device, std::set<std::string>& taken) {
  std::string base;
  for (const char c : device)
    base +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (base.empty() || base[0] == '.') base = "device" + base;
  std::string name = base + ".pw";
  for (int n = 2; !taken.insert(name).second; ++n) name = base + "-" + std::to_string(n) + ".pw";
  return name;
}

}  // namespace

DeviceFileResult writeDeviceFile(const Site& site, const std::string& file) {
  DeviceFileResult result;
  const fs::path path = fs::absolute(file);
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    result.error = "cannot write " + file + ": no folder " + folder.string();
    return result;
  }
  std::set<std::string> names, passwordFiles;
  for (const auto& d : site.devices()) names.insert(d.name);
  passwordFiles.insert(path.filename().string());  // no password file takes the device file's name
  std::vector<std::pair<fs::path, std::string>> secrets;  // password files and their content

  YAML::Emitter out;
  out << YAML::Comment(
             "Devices of the simulated site \"" + site.config().name +
             "\", written by qorv-devsim; each password is in the file named, beside this one.")
      << YAML::BeginMap << YAML::Key << "devices" << YAML::Value << YAML::BeginMap;
  const auto entry = [&](const DeviceSummary& d, const std::string& name,
                         const std::string& address, std::uint16_t port, const UserConfig* user,
                         const std::string& passwordFile, bool p2p) {
    const std::string& family = d.family;
    out << YAML::Key << name << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "plugin" << YAML::Value << family;
    out << YAML::Key << "address" << YAML::Value << address;
    if (!p2p) out << YAML::Key << "port" << YAML::Value << port;
    if (user) {
      out << YAML::Key << "user" << YAML::Value << user->name;
      out << YAML::Key << "password-file" << YAML::Value << passwordFile;
    }
    out << YAML::Key << "p2p" << YAML::Value << p2p;
    // The relay a P2P login goes through, so the file works in a shell without the printed
    // environment.
    if (p2p) out << YAML::Key << "relay-port" << YAML::Value << site.relayPort();
    // A Brivane host asks key frames with the device's own channel numbers: it needs the
    // split of the channels the login counts.
    if (family == "brivane") {
      out << YAML::Key << "analog-channels" << YAML::Value << d.analogCount;
      out << YAML::Key << "first-analog-channel" << YAML::Value << d.firstAnalogChannel;
      out << YAML::Key << "first-ip-channel" << YAML::Value << d.firstIpChannel;
    }
    out << YAML::EndMap;
    ++result.entries;
  };
  for (const DeviceSummary& d : site.devices()) {
    const UserConfig* user = nullptr;
    for (const DeviceConfig& c : site.config().devices)
      if (c.name == d.name && !c.users.empty()) user = &c.users.front();
    std::string passwordFile;
    if (user) {
      passwordFile = passwordFileName(d.name, passwordFiles);
      secrets.emplace_back(folder / passwordFile, user->password + "\n");
    }
    entry(d, d.name, "127.0.0.1", d.port, user, passwordFile, false);
    // Through the relay by device ID, as Calmoth's P2P login reaches a device.
    const std::string p2pName = d.name + "-p2p";
    if (d.family == "calmoth" && site.relayPort() != 0 && !names.count(p2pName))
      entry(d, p2pName, d.serial, 0, user, passwordFile, true);
  }
  out << YAML::EndMap << YAML::EndMap;
  if (!out.good()) {
    result.error = "cannot write " + file + ": " + out.GetLastError();
    return result;
  }
  // Nothing is written while any target is refused: a refusal leaves no half of it.
  for (const auto& [file, text] : secrets)
    if (result.error = notReplaceable(file); !result.error.empty()) return result;
  if (result.error = notReplaceable(path); !result.error.empty()) return result;
  for (const auto& [file, text] : secrets)
    if (result.error = replaceFile(file, text, FileMode::secret); !result.error.empty())
      return result;
  result.error = replaceFile(path, std::string(out.c_str()) + "\n", FileMode::shared);
  return result;
}

}  // namespace qorv::devsim
