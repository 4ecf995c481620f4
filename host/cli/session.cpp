#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

#include "failure.h"
#include "plugin_call.h"
#include "waiting.h"

namespace qorv::host::cli {

std::string_view familyName(Family family) {
  switch (family) {
    case Family::brivane: return "brivane";
    case Family::calmoth: return "calmoth";
    case Family::unknown: break;
  }
  return "unknown";
}

std::filesystem::path programFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return std::filesystem::path(buffer).parent_path();
}

namespace {

int defaultAdapterId(Family family) {
  // The ids the plug-ins themselves report for discovered devices before being told.
  switch (family) {
    case Family::brivane: return 4;
    case Family::calmoth: return 3;
    case Family::unknown: break;
  }
  return 0;
}

// What a plug-in family does not carry out: the export answers false (or, for P2P, the
// flag is ignored and the device ID taken for an address).
struct UnsupportedOperation {
  Family family;
  std::string_view operation;
  std::string_view why;
};

constexpr UnsupportedOperation kUnsupported[] = {
    {Family::brivane, "config", "Brivane answers false to every configuration command"},
    {Family::brivane, "io", "Brivane answers false to Qorv_IoControl"},
    {Family::brivane, "p2p",
     "Brivane ignores the P2P flag and would take the device ID for an address"},
    {Family::calmoth, "time-sync", "Calmoth answers false to Qorv_SynDeviceTime"},
};

}  // namespace

std::string resolvePluginPath(std::string_view nameOrPath) {
  if (nameOrPath == "brivane" || nameOrPath == "calmoth")
    return (programFolder() / ("lib" + std::string(nameOrPath) + ".so")).string();
  return std::string(nameOrPath);
}

namespace {

// The folder the tool was started in: taken before any command changes it.
const std::filesystem::path& startFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : current;
  }();
  return folder;
}

}  // namespace

void takeStartFolder() { startFolder(); }

std::string shownPath(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.is_absolute() || startFolder().empty()) return path;
  const std::filesystem::path relative = p.lexically_relative(startFolder());
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative.string();
}

std::string absoluteUserPath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

Family familyFromPath(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.find("brivane") != std::string::npos) return Family::brivane;
  if (name.find("calmoth") != std::string::npos) return Family::calmoth;
  return Family::unknown;
}

RunTreeDirectory::RunTreeDirectory() {
  std::error_code ec;
  m_previous = std::filesystem::current_path(ec);
  if (ec) return;
  std::filesystem::current_path(programFolder(), ec);
  m_changed = !ec;
}

RunTreeDirectory::~RunTreeDirectory() {
  std::error_code ec;
  if (m_changed) std::filesystem::current_path(m_previous, ec);
}

Session::Session(std::string_view plugin, int adapterId) {
  const std::string path = resolvePluginPath(plugin);
  std::string error;
  m_library = host::PluginLibrary::open(path, &error);
  if (!m_library) {
    if (error.rfind(path + ": ", 0) == 0) error.erase(0, path.size() + 2);  // said once is enough
    throw Failure(kExitCannotLoad, "cannot load " + path + ": " + error,
                  Json{{"path", path}, {"reason", error}});
  }
  if (!m_library->complete()) {
    Json missing = m_library->missingExports();
    throw Failure(kExitExportsMissing,
                  path + ": " + std::to_string(m_library->missingExports().size()) +
                      " of 28 exports missing, first " + m_library->missingExports().front(),
                  Json{{"path", path}, {"missing", std::move(missing)}});
  }
  m_family = familyFromPath(path);
  m_adapterId = adapterId >= 0 ? adapterId : defaultAdapterId(m_family);
  const bool ok = api().InitSDK(m_adapterId);
  if (!ok) {
    // The call created the plug-in's adapter object: release it again.
    api().UnInitSDK();
    throw callFailed("Qorv_InitSDK", "returned false");
  }
}

Session::~Session() {
  if (interrupted() || !m_leftRunning.empty() || callsLeftRunning() > 0) {
    boundedCleanup();
    return;
  }
  for (int type : m_callbackTypes) api().SetMessageCallback(type, nullptr, 0);
  for (auto it = m_logins.rbegin(); it != m_logins.rend(); ++it) api().Logout(*it);
  api().UnInitSDK();
  m_kept.clear();
}

void Session::boundedCleanup() {
  // Everything the clean-up needs is its own: it may outlive the session. The plug-in's
  // table stays valid as long as the library is loaded, which it then stays.
  const host::PluginApi api = this->api();
  std::vector<int> callbackTypes;
  std::vector<Long> logins;
  std::vector<LeftRunning> leftRunning;
  std::vector<std::shared_ptr<void>> kept;
  {
    std::lock_guard lock(m_mutex);
    callbackTypes = m_callbackTypes;
    logins.assign(m_logins.rbegin(), m_logins.rend());
    leftRunning = std::move(m_leftRunning);
    kept = std::move(m_kept);
  }
  // Calls of other sessions (or handles' stops) still inside the plug-in come before its
  // release too.
  std::vector<std::shared_ptr<PluginCall>> others = callsStillLeftRunning();
  auto cleanup =
      PluginCall::start([api, callbackTypes = std::move(callbackTypes), logins = std::move(logins),
                         leftRunning = std::move(leftRunning), others = std::move(others),
                         kept = std::move(kept)]() mutable {
        for (int type : callbackTypes) api.SetMessageCallback(type, nullptr, 0);
        for (Long login : logins) api.Logout(login);
        // What a call left to the plug-in opened, once it returns: stopped, logged out.
        for (LeftRunning& left : leftRunning) {
          left.call->wait();
          if (left.undo) left.undo(api);
        }
        for (const auto& other : others) other->wait();
        api.UnInitSDK();
        kept.clear();
      });
  if (cleanup->waitInterruptibly()) return;
  // Still inside the plug-in: its code must stay where it is.
  static_cast<void>(m_library.release());
}

void Session::callInterruptibly(std::string_view name, std::function<void()> call,
                                std::function<void(const host::PluginApi&)> undo) {
  const std::shared_ptr<PluginCall> running = PluginCall::start(std::move(call));
  if (running->waitInterruptibly()) return;
  {
    std::lock_guard lock(m_mutex);
    m_leftRunning.push_back({running, std::move(undo)});
  }
  throw Failure(kExitInterrupted,
                "interrupted; " + std::string(name) + " had not returned and was not waited for",
                Json{{"call", name}, {"reason", "interrupted"}, {"left_running", true}});
}

void Session::checkSupported(std::string_view operation) const {
  for (const UnsupportedOperation& u : kUnsupported)
    if (u.family == m_family && u.operation == operation) throw notSupported(operation, u.why);
}

Long Session::login(const ConnectionOptions& connection, LoginDeviceInfo* info) {
  if (connection.p2p) checkSupported("p2p");
  // The call's own copy of what it is given and writes: a login left to the plug-in after
  // an interrupt still writes there.
  struct LoginCall {
    std::string address, user, password;
    int port = 0;
    int p2p = 0;
    LoginDeviceInfo info{};
    int error = 0;
    Long handle = 0;
  };
  auto call = std::make_shared<LoginCall>();
  call->address = connection.address;
  call->user = connection.user;
  call->password = connection.password;
  call->port = connection.port;
  call->p2p = connection.p2p ? 1 : 0;
  // Fields the plug-in leaves alone stay recognisable.
  std::fill_n(reinterpret_cast<std::int32_t*>(&call->info), sizeof(LoginDeviceInfo) / 4,
              kNotWritten);
  const host::PluginApi api = this->api();
  callInterruptibly(
      "Qorv_LoginDevice",
      [call, api] {
        call->handle =
            api.LoginDevice(call->address.c_str(), call->port, call->user.c_str(),
                            call->password.c_str(), &call->info, &call->error, call->p2p);
      },
      [call](const host::PluginApi& plugin) {
        if (call->handle != 0) plugin.Logout(call->handle);
      });
  if (info) *info = call->info;
  if (call->handle == 0) throw hostErrorFailure("Qorv_LoginDevice", call->error);
  std::lock_guard lock(m_mutex);
  m_logins.push_back(call->handle);
  return call->handle;
}

bool Session::logout(Long loginHandle) {
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_logins.begin(), m_logins.end(), loginHandle);
    if (it != m_logins.end()) m_logins.erase(it);
  }
  return api().Logout(loginHandle) != 0;
}

void Session::setMessageCallback(int type, void* callback, UserValue user) {
  api().SetMessageCallback(type, callback, user);
  if (callback &&
      std::find(m_callbackTypes.begin(), m_callbackTypes.end(), type) == m_callbackTypes.end())
    m_callbackTypes.push_back(type);
}

OpenHandle::OpenHandle(Long handle, std::function<bool(Long)> stop)
    : m_handle(handle), m_stop(std::move(stop)) {}

OpenHandle::~OpenHandle() { stop(); }

OpenHandle::OpenHandle(OpenHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_stop(std::move(other.m_stop)) {
  other.m_stop = nullptr;
}

OpenHandle& OpenHandle::operator=(OpenHandle&& other) noexcept {
  if (this != &other) {
    stop();
    m_handle = std::exchange(other.m_handle, 0);
    m_stop = std::move(other.m_stop);
    other.m_stop = nullptr;
  }
  return *this;
}

bool OpenHandle::stop() {
  if (!open()) return false;
  auto stopFn = std::move(m_stop);
  m_stop = nullptr;
  const Long handle = std::exchange(m_handle, 0);
  if (!interrupted()) return stopFn(handle);
  auto stopped = std::make_shared<bool>(false);  // read only once the call returned
  const auto running = PluginCall::start(
      [stopFn = std::move(stopFn), handle, stopped] { *stopped = stopFn(handle); });
  return running->waitInterruptibly() && *stopped;
}

}  // namespace qorv::host::cli
