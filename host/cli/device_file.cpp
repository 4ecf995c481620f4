#include "device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "failure.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeviceKeys[] = {"plugin",
                                            "address",
                                            "port",
                                            "user",
                                            "password-env",
                                            "password-file",
                                            "p2p",
                                            "adapter-id",
                                            "analog-channels",
                                            "first-analog-channel",
                                            "first-ip-channel",
                                            "relay-port",
                                            "relay-address"};

// "qorv-devices.yaml:4:7: ..."; exit 2, as for any other bad setting.
[[noreturn]] void fail(const std::string& path, const YAML::Mark& mark, const std::string& what) {
  std::string where = path;
  if (mark.line >= 0)
    where += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
  throw Failure(
      kExitUsage, where + ": " + what,
      Json{{"path", path}, {"line", mark.line + 1}, {"column", mark.column + 1}, {"reason", what}});
}

std::string bothLines(const YAML::Mark& first, const YAML::Mark& second) {
  return "(lines " + std::to_string(first.line + 1) + " and " + std::to_string(second.line + 1) +
         ")";
}

// What the file holds where one thing is expected.
enum class Kind { plain, null, list, map };

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::plain: return "a value";
    case Kind::null: return "nothing";
    case Kind::list: return "a list";
    case Kind::map: return "a map";
  }
  return "?";
}

// One setting of a device as read: its key, and its value when that is plain (a list or a
// map is only noted, with where it starts).
struct Setting {
  std::string key;
  YAML::Mark keyMark;
  Kind kind = Kind::null;
  std::string text;
  YAML::Mark mark;
};

// The setting's plain value, or exit 2 naming what stands there instead.
const std::string& plain(const std::string& path, const Setting& s, const char* kind) {
  if (s.kind != Kind::plain)
    fail(path, s.mark,
         s.key + ": expected " + kind + (s.kind == Kind::null ? "" : ", not " + kindName(s.kind)));
  return s.text;
}

template <class T>
T converted(const std::string& path, const Setting& s, const char* kind) {
  const std::string& text = plain(path, s, kind);
  if constexpr (std::is_same_v<T, int>) {
    // The common case without a node; other spellings YAML allows (+5, 0x1f) below.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return value;
  }
  try {
    return YAML::Node(text).as<T>();
  } catch (const YAML::Exception&) {
    fail(path, s.mark, s.key + ": expected " + kind + ", not '" + text + "'");
  }
}

// A whole number from `low` to `high`.
int number(const std::string& path, const Setting& s, int low, int high) {
  const int value = converted<int>(path, s, "a number");
  if (value < low || value > high)
    fail(path, s.mark, s.key + ": expected " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

// Resolves against the device file's folder, not the current one. The normalization is purely
// textual: folder /etc/qorv with ../pw/lobby.pw gives /etc/pw/lobby.pw, without touching the disk
// or following symbolic links.
std::string relativeTo(const fs::path& folder, const std::string& path) {
  const fs::path p(path);
  return (p.is_absolute() ? p : folder / p).lexically_normal().string();
}

DeviceEntry readEntry(const std::string& path, const fs::path& folder, const std::string& name,
                      const YAML::Mark& nameMark, const std::vector<Setting>& settings) {
  DeviceEntry entry;
  entry.name = name;
  entry.line = nameMark.line + 1;
  bool hasPort = false;
  std::optional<int> analogChannels, firstAnalogChannel, firstIpChannel;
  std::optional<std::pair<std::string, YAML::Mark>> layoutKey;  // the first one given
  std::optional<std::pair<std::string, YAML::Mark>> relayKey;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const Setting& s = settings[i];
    const std::string& key = s.key;
    bool known = false;
    for (std::string_view k : kDeviceKeys) known = known || k == key;
    if (!known) fail(path, s.keyMark, "device " + name + ": unknown key '" + key + "'");
    for (std::size_t j = 0; j < i; ++j)
      if (settings[j].key == key)
        fail(path, s.keyMark,
             "device " + name + ": " + key + " is given twice " +
                 bothLines(settings[j].keyMark, s.keyMark));
    if (key == "plugin") {
      entry.plugin = plain(path, s, "brivane, calmoth or a path");
      if (entry.plugin.find('/') != std::string::npos)
        entry.plugin = relativeTo(folder, entry.plugin);
    } else if (key == "address") {
      entry.connection.address = plain(path, s, "an address");
    } else if (key == "port") {
      entry.connection.port = converted<int>(path, s, "a port number");
      if (entry.connection.port < 1 || entry.connection.port > 65535)
        fail(path, s.mark, "port: expected 1 to 65535");
      hasPort = true;
    } else if (key == "user") {
      entry.connection.user = plain(path, s, "a user name");
    } else if (key == "password-env") {
      entry.passwordEnv = plain(path, s, "a variable name");
    } else if (key == "password-file") {
      entry.passwordFile = relativeTo(folder, plain(path, s, "a file"));
    } else if (key == "p2p") {
      entry.connection.p2p = converted<bool>(path, s, "true or false");
    } else if (key == "adapter-id") {
      entry.adapterId = converted<int>(path, s, "a number");
    } else if (key == "relay-port" || key == "relay-address") {
      if (!relayKey) relayKey.emplace(key, s.keyMark);
      if (key == "relay-port") {
        entry.relayPort = number(path, s, 1, 65535);
      } else {
        // The P2P proxy connects to its relay on the loopback address, whatever it is told.
        const std::string& address = plain(path, s, "an address");
        if (address != "127.0.0.1" && address != "localhost")
          fail(path, s.mark,
               "relay-address: the P2P proxy reaches its relay on 127.0.0.1 only, not '" + address +
                   "'");
      }
    } else {
      // The channel layout (channel_layout.h), checked as a whole below.
      if (!layoutKey) layoutKey.emplace(key, s.keyMark);
      if (key == "analog-channels")
        analogChannels = number(path, s, 0, 255);
      else if (key == "first-analog-channel")
        firstAnalogChannel = number(path, s, 0, 65535);
      else
        firstIpChannel = number(path, s, 0, 65535);
    }
  }
  if (entry.plugin.empty()) fail(path, nameMark, "device " + name + ": no plugin");
  if (entry.connection.address.empty()) fail(path, nameMark, "device " + name + ": no address");
  if (!hasPort && !entry.connection.p2p)
    fail(path, nameMark, "device " + name + ": no port (and not p2p)");
  if (!entry.passwordEnv.empty() && !entry.passwordFile.empty())
    fail(path, nameMark, "device " + name + ": password-env and password-file exclude each other");
  if (relayKey && !entry.connection.p2p)
    fail(path, relayKey->second,
         "device " + name + ": " + relayKey->first + " is for a P2P login (p2p: true)");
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

// The file's events, turned into devices as each entry ends: nothing but the entry being
// read is held beyond the devices themselves. Levels: the document, its top map (only
// "devices"), the map of devices by name, one device's settings.
class DeviceFileReader final : public YAML::EventHandler {
 public:
  DeviceFileReader(const std::string& path, DeviceFile& file)
      : m_path(path), m_folder(fs::path(path).parent_path()), m_file(file) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    guarded([&] { node(Kind::null, mark, {}); });
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    guarded([&] {
      const auto it = m_anchors.find(anchor);
      if (it == m_anchors.end()) {
        if (m_skip > 0) return;
        fail(m_path, mark, "an alias of a list or a map cannot stand here");
      }
      node(Kind::plain, mark, it->second);
    });
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    guarded([&] {
      if (anchor != YAML::NullAnchor && m_skip == 0) m_anchors[anchor] = value;
      node(Kind::plain, mark, value);
    });
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    guarded([&] { node(Kind::list, mark, {}); });
  }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    guarded([&] { node(Kind::map, mark, {}); });
  }
  void OnSequenceEnd() override {
    guarded([&] { close(); });
  }
  void OnMapEnd() override {
    guarded([&] { close(); });
  }

  // The first mistake found, once the parser has read the whole document: a file that is
  // no YAML further on is reported as such first, as when it was read as a whole.
  void finish() const {
    if (m_failure) throw *m_failure;
  }

 private:
  // Runs the step unless a mistake was found before; keeps the first one. An interrupt
  // ends the reading at once.
  template <class Step>
  void guarded(Step step) {
    checkInterrupt();
    if (m_failure) return;
    try {
      step();
    } catch (const Failure& failure) {
      if (failure.exitCode() == kExitInterrupted) throw;
      m_failure = failure;
    }
  }

  enum class Level { document, top, devices, entry };

  void node(Kind kind, const YAML::Mark& mark, const std::string& text) {
    if (m_skip > 0) {
      if (kind == Kind::list || kind == Kind::map) ++m_skip;
      return;
    }
    const bool isKey = m_expectKey;
    m_expectKey = !m_expectKey;
    switch (m_level) {
      case Level::document:
        m_expectKey = false;
        if (kind == Kind::null) return;  // nothing but comments
        if (kind != Kind::map) fail(m_path, mark, "expected 'devices:' at the top");
        enter(Level::top);
        return;
      case Level::top:
        if (isKey) {
          if (kind != Kind::plain) fail(m_path, mark, "expected 'devices:', not " + kindName(kind));
          if (text != "devices") fail(m_path, mark, "unknown key '" + text + "'");
          if (m_devicesMark)
            fail(m_path, mark, "devices: given twice " + bothLines(*m_devicesMark, mark));
          m_devicesMark = mark;
          return;
        }
        if (kind == Kind::null) return;
        if (kind != Kind::map) fail(m_path, mark, "devices: expected named devices");
        enter(Level::devices);
        return;
      case Level::devices:
        if (isKey) {
          if (kind != Kind::plain)
            fail(m_path, mark, "expected a device's name, not " + kindName(kind));
          const auto [known, added] = m_names.emplace(text, mark);
          if (!added)
            fail(m_path, mark,
                 "device " + text + " is named twice " + bothLines(known->second, mark));
          m_name = text;
          m_nameMark = mark;
          return;
        }
        if (kind != Kind::map) fail(m_path, mark, "device " + m_name + ": expected its settings");
        m_settings.clear();
        enter(Level::entry);
        return;
      case Level::entry:
        if (isKey) {
          if (kind != Kind::plain)
            fail(m_path, mark,
                 "device " + m_name + ": expected a setting's name, not " + kindName(kind));
          m_settings.push_back(Setting{text, mark, Kind::null, {}, mark});
          return;
        }
        m_settings.back().kind = kind;
        m_settings.back().text = text;
        m_settings.back().mark = mark;
        if (kind == Kind::list || kind == Kind::map) m_skip = 1;  // its insides are not read
        return;
    }
  }

  void enter(Level level) {
    m_level = level;
    m_expectKey = true;
  }

  void close() {
    if (m_skip > 0) {
      --m_skip;
      return;
    }
    switch (m_level) {
      case Level::entry:
        m_file.devices.push_back(readEntry(m_path, m_folder, m_name, m_nameMark, m_settings));
        m_level = Level::devices;
        break;
      case Level::devices: m_level = Level::top; break;
      case Level::top:
      case Level::document: m_level = Level::document; break;
    }
    m_expectKey = m_level != Level::document;
  }

  void checkInterrupt() const {
    if (interrupted()) throw Failure(kExitInterrupted, "interrupted reading " + m_path);
  }

  const std::string& m_path;
  const fs::path m_folder;
  DeviceFile& m_file;
  Level m_level = Level::document;
  bool m_expectKey = false;
  int m_skip = 0;  // depth inside a list or map whose contents are passed over
  std::optional<YAML::Mark> m_devicesMark;
  std::unordered_map<std::string, YAML::Mark> m_names;
  std::string m_name;
  YAML::Mark m_nameMark;
  std::vector<Setting> m_settings;
  std::unordered_map<YAML::anchor_t, std::string> m_anchors;  // anchored plain values
  std::optional<Failure> m_failure;
};

// Exit 2 naming the device and its password file.
[[noreturn]] void passwordFileFailure(const std::string& device, const std::string& path,
                                      const std::string& why) {
  throw Failure(kExitUsage, "device " + device + ": password file " + path + ": " + why,
                Json{{"device", device}, {"path", path}, {"reason", why}});
}

std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The first line of a regular file, read kPasswordFileLimit bytes far at most: never a
// folder (an empty password), a FIFO (a read that may never end) or a device (/dev/zero:
// no end at all). Opened without blocking, so that a FIFO is refused instead of waited on.
std::string readPasswordFile(const std::string& device, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) passwordFileFailure(device, path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) passwordFileFailure(device, path, std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    passwordFileFailure(device, path, fileKind(status.st_mode) + ", not a regular file");
  std::string text(kPasswordFileLimit + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) passwordFileFailure(device, path, std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos && length > kPasswordFileLimit)
    passwordFileFailure(device, path,
                        "its first line is longer than " + std::to_string(kPasswordFileLimit) +
                            " bytes: no password");
  std::string line = text.substr(0, std::min(newline, kPasswordFileLimit));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Tests the variable before the file, in the same order as readPassword, so the description
// matches the source that is used.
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
  if (!passwordFile.empty()) return readPasswordFile(name, passwordFile);
  return "";
}

// The pointer refers into the devices vector, so it is valid only while that vector is neither
// changed nor destroyed.
const DeviceEntry* DeviceFile::find(const std::string& name) const {
  for (const DeviceEntry& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

std::string deviceFilePath(const std::string& given) {
  std::string path = given;
  if (path.empty())
    if (const char* env = std::getenv(kDeviceFileVariable)) path = env;
  // Reached also when the variable exists but is empty, so an empty setting falls back to the
  // default.
  if (path.empty()) path = kDefaultDeviceFile;
  return absoluteUserPath(path);
}

DeviceFile readDeviceFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    const int error = errno;
    std::string message = "cannot read the device file " + path + ": " + std::strerror(error);
    if (error == ENOENT)
      message += std::string(" (name the device file with --devices FILE or ") +
                 kDeviceFileVariable + "; without either it is " + kDefaultDeviceFile +
                 " in the current folder)";
    throw Failure(kExitUsage, message, Json{{"path", path}, {"reason", std::strerror(error)}});
  }
  DeviceFile file;
  file.path = path;
  DeviceFileReader reader(file.path, file);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(reader);
  } catch (const YAML::ParserException& e) {
    fail(path, e.mark, e.msg);
  }
  reader.finish();
  return file;
}

}  // namespace qorv::host::cli
