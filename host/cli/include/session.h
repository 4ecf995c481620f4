// A loaded plug-in for the length of one command: resolves the library, calls
// Qorv_InitSDK, logs devices in, and at the end (always, also on failure) clears the
// callbacks it registered, logs every device out and calls Qorv_UnInitSDK, in that order.
//
// State that plug-in callbacks write (passed as the user value) is kept by the session
// and destroyed only after Qorv_UnInitSDK, when no SDK thread can call back any more.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_layout.h"
#include "plugin_library.h"
#include "qorv/plugin_interface.h"

namespace qorv::host::cli {

enum class Family { unknown, brivane, calmoth };

class PluginCall;

std::string_view familyName(Family family);

// The folder of the running program (the run tree, for qorv-host).
std::filesystem::path programFolder();

// A plug-in named "brivane" or "calmoth" is lib<name>.so beside the qorv-host program;
// anything else is a path.
std::string resolvePluginPath(std::string_view nameOrPath);
// `path` made absolute against the current directory (before the run tree becomes it).
std::string absoluteUserPath(const std::string& path);
// An absolute path as the user would write it: relative to the folder the tool was started
// in when it lies below it ("rec.avi", "downloads/x.raw"), else as it is.
std::string shownPath(const std::string& path);
// Notes the start folder for shownPath (the command line, before any command runs).
void takeStartFolder();
// The family a library path names (by its file name), or unknown.
Family familyFromPath(std::string_view path);

struct ConnectionOptions {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string user = "admin";
  std::string password;
  bool p2p = false;
  // A Brivane device's channel numbering, from the device file (see channel_layout.h).
  std::optional<ChannelLayout> channelLayout = std::nullopt;
};

// LoginDeviceInfo with the fields the plug-in did not write recognisable: the session
// fills the record with this value before the call.
inline constexpr std::int32_t kNotWritten = -1;

// Makes the run tree the current directory for as long as it lives, as a host runs from
// its install folder: Calmoth finds its stream parser under "SDK/QORVSDK" there. Paths
// the user gave are made absolute when the command line is read, before this.
class RunTreeDirectory {
 public:
  RunTreeDirectory();
  ~RunTreeDirectory();
  RunTreeDirectory(const RunTreeDirectory&) = delete;
  RunTreeDirectory& operator=(const RunTreeDirectory&) = delete;

 private:
  std::filesystem::path m_previous;
  bool m_changed = false;
};

class Session {
 public:
  // Loads the plug-in and calls Qorv_InitSDK (adapterId < 0: the family's own id).
  // Throws Failure: exit 3 (cannot load), 4 (exports missing), 1 (init failed).
  explicit Session(std::string_view plugin, int adapterId = -1);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const host::PluginApi& api() const { return m_library->api(); }
  Family family() const { return m_family; }
  const std::string& path() const { return m_library->path(); }
  int adapterId() const { return m_adapterId; }

  // Throws Failure (exit 7) when this plug-in family does not carry `operation` out
  // ("config", "io", "time-sync", "p2p"); an unrecognised plug-in is asked all the same.
  void checkSupported(std::string_view operation) const;

  // Qorv_LoginDevice; the device is logged out when the session ends. Throws Failure
  // with the host error code (exit 7 for a P2P login on a plug-in without P2P).
  Long login(const ConnectionOptions& connection, LoginDeviceInfo* info = nullptr);
  // Qorv_Logout now; false when the plug-in refused (the login is forgotten either way).
  bool logout(Long loginHandle);

  // Qorv_SetMessageCallback; registered callbacks are cleared when the session ends.
  void setMessageCallback(int type, void* callback, UserValue user);

  // Runs `call`, a plug-in call that may block (a login, a live view that opens, a search
  // that starts), on a thread of its own and waits for it (plugin_call.h). On an interrupt
  // it waits no longer than the bound: the call is left to the plug-in, `undo` runs with the
  // plug-in's table once it returns (if the session's clean-up still runs then: a handle it
  // opened is stopped, a login logged out) and Failure (exit 130) names `name`. `call` must
  // own what it uses.
  void callInterruptibly(std::string_view name, std::function<void()> call,
                         std::function<void(const host::PluginApi&)> undo = {});

  // Keeps `T` alive until after Qorv_UnInitSDK; its address is what callbacks get.
  template <class T, class... Args>
  T& keep(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T& reference = *object;
    std::lock_guard lock(m_mutex);
    m_kept.push_back(std::move(object));
    return reference;
  }

 private:
  RunTreeDirectory m_runTree;  // first in, last out: the plug-in runs inside it
  std::unique_ptr<host::PluginLibrary> m_library;
  Family m_family = Family::unknown;
  int m_adapterId = 0;
  // Login, logout and keep may be called from several threads (one per served device);
  // m_mutex guards the two lists, never held during a plug-in call.
  std::mutex m_mutex;
  std::vector<Long> m_logins;
  std::vector<std::shared_ptr<void>> m_kept;
  std::vector<int> m_callbackTypes;
  struct LeftRunning {
    std::shared_ptr<PluginCall> call;
    std::function<void(const host::PluginApi&)> undo;
  };
  std::vector<LeftRunning> m_leftRunning;

  // After an interrupt: the clean-up on a thread of its own, waited for within the bound;
  // what it does not finish by then is left to run, and the library stays loaded.
  void boundedCleanup();
};

// A handle that must be stopped: live view, playback, download or talk. The destructor
// stops it unless stop() already did; stop() reports the plug-in's answer. After an
// interrupt the stop is waited for within the interrupt's bound only (plugin_call.h): a
// stop still inside the plug-in then counts as refused.
class OpenHandle {
 public:
  OpenHandle() = default;
  OpenHandle(Long handle, std::function<bool(Long)> stop);
  ~OpenHandle();
  OpenHandle(OpenHandle&& other) noexcept;
  OpenHandle& operator=(OpenHandle&& other) noexcept;

  Long get() const { return m_handle; }
  bool open() const { return m_handle != 0 && m_stop != nullptr; }
  bool stop();

 private:
  Long m_handle = 0;
  std::function<bool(Long)> m_stop;
};

// The user value that names `object` in a callback, and back.
template <class T>
UserValue userValueOf(T& object) {
  return reinterpret_cast<UserValue>(&object);
}
template <class T>
T* fromUserValue(UserValue user) {
  return reinterpret_cast<T*>(user);
}

}  // namespace qorv::host::cli
