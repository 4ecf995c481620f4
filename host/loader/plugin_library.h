// Loads a device-adapter plug-in by path and resolves its 28 exports by name, as a host
// does. Used by the tests and by qorv-host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv/plugin_interface.h"

namespace qorv::host {

// The resolved exports, in ordinal order, each under its short name (export_list.h):
// api.LoginDevice is Qorv_LoginDevice. Null where the library lacks the name.
struct PluginApi {
#define QORV_PLUGIN_API_SLOT(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  name##_fn member = nullptr;
  QORV_EXPORT_LIST(QORV_PLUGIN_API_SLOT)
#undef QORV_PLUGIN_API_SLOT
};

class PluginLibrary {
 public:
  // Opens the library at `path`. Returns null and sets `error` when it cannot be loaded;
  // a library that loads but lacks exports is returned with missingExports() filled.
  static std::unique_ptr<PluginLibrary> open(const std::string& path, std::string* error);

  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const PluginApi& api() const { return m_api; }
  const std::string& path() const { return m_path; }
  const std::vector<std::string>& missingExports() const { return m_missing; }
  bool complete() const { return m_missing.empty(); }
  // Number of the 28 names that resolved.
  std::size_t resolvedCount() const { return kExportCount - m_missing.size(); }

 private:
  PluginLibrary(void* handle, std::string path);

  void* m_handle;
  std::string m_path;
  PluginApi m_api;
  std::vector<std::string> m_missing;
};

}  // namespace qorv::host
