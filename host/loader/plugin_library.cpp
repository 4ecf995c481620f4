/*
 * Opens a plug-in with dlopen, then looks up each export by name and stores its address in the
 * matching PluginApi slot. A lookup that fails does not stop the load: the name goes into the
 * missing list and the slot stays null, so callers check complete() or the slot before calling.
 * The object owns the library handle until its destructor.
 */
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
  PluginApi& a = m_api;
  // Statement order is the mapping: InitSDK takes index 0, LoginDevice index 2, MouseClick index
  // 27.
  std::size_t i = 0;
  bind(m_handle, i++, a.InitSDK, m_missing);
  bind(m_handle, i++, a.UnInitSDK, m_missing);
  bind(m_handle, i++, a.LoginDevice, m_missing);
  bind(m_handle, i++, a.Logout, m_missing);
  bind(m_handle, i++, a.StartRealPlay, m_missing);
  bind(m_handle, i++, a.StopRealPlay, m_missing);
  bind(m_handle, i++, a.StartTalk, m_missing);
  bind(m_handle, i++, a.StopTalk, m_missing);
  bind(m_handle, i++, a.SendTalkData, m_missing);
  bind(m_handle, i++, a.GetDevConfig, m_missing);
  bind(m_handle, i++, a.SetDevConfig, m_missing);
  bind(m_handle, i++, a.MakeKeyFrame, m_missing);
  bind(m_handle, i++, a.SendPtzCtrl, m_missing);
  bind(m_handle, i++, a.QueryRecrodFile, m_missing);
  bind(m_handle, i++, a.PlaybackByRecordFile, m_missing);
  bind(m_handle, i++, a.DownLoadByRecordFile, m_missing);
  bind(m_handle, i++, a.PlaybackByTime, m_missing);
  bind(m_handle, i++, a.PlaybackControl, m_missing);
  bind(m_handle, i++, a.PausePlayback, m_missing);
  bind(m_handle, i++, a.StopPlayback, m_missing);
  bind(m_handle, i++, a.StopDownLoad, m_missing);
  bind(m_handle, i++, a.SeekPlayBack, m_missing);
  bind(m_handle, i++, a.SearchDevice, m_missing);
  bind(m_handle, i++, a.SetMessageCallback, m_missing);
  bind(m_handle, i++, a.SynDeviceTime, m_missing);
  bind(m_handle, i++, a.IoControl, m_missing);
  bind(m_handle, i++, a.InitP2PServerAddress, m_missing);
  bind(m_handle, i++, a.MouseClick, m_missing);
  // Catches a changed slot count, but not two swapped lines above.
  static_assert(sizeof(PluginApi) == kExportCount * sizeof(void*),
                "PluginApi holds one pointer per export");
}

PluginLibrary::~PluginLibrary() {
  // Function pointers copied from api() must not be called after this.
  if (m_handle) ::dlclose(m_handle);
}

}  // namespace qorv::host
