#include "plugin_library.h"

#include <dlfcn.h>

#include <cstring>

namespace qorv::host {

namespace {

// Slot i of PluginApi receives export name i (ordinal i + 1).
template <class Fn>
void bind(void* handle, std::size_t index, Fn& slot, std::vector<std::string>& missing) {
  void* symbol = ::dlsym(handle, kExportNames[index]);
  if (!symbol) {
    missing.emplace_back(kExportNames[index]);
    return;
  }
  // The cast accepts any function type, so a name paired with the wrong slot compiles and goes
  // unnoticed until the call.
  slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps one
  // plug-in's identically named exports from resolving another's references.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = ::dlerror();
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, path));
}

PluginLibrary::PluginLibrary(void* handle, std::string path)
    : m_handle(handle), m_path(std::move(path)) {
#define QORV_BIND_EXPORT(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  bind(m_handle, ordinal - 1, m_api.member, m_missing);
  QORV_EXPORT_LIST(QORV_BIND_EXPORT)
#undef QORV_BIND_EXPORT
  static_assert(sizeof(PluginApi) == kExportCount * sizeof(void*),
                "PluginApi holds one pointer per export");
}

PluginLibrary::~PluginLibrary() {
  // Function pointers copied from api() must not be called after this.
  if (m_handle) ::dlclose(m_handle);
}

}  // namespace qorv::host
