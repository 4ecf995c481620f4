// Loads a device-adapter plug-in by path and resolves its 28 exports by name, as a host
// does. Used by the tests and by qorv-host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv/plugin_interface.h"

namespace qorv::host {

// The resolved exports, in ordinal order. Null where the library lacks the name.
struct PluginApi {
  Qorv_InitSDK_fn InitSDK = nullptr;
  Qorv_UnInitSDK_fn UnInitSDK = nullptr;
  Qorv_LoginDevice_fn LoginDevice = nullptr;
  Qorv_Logout_fn Logout = nullptr;
  Qorv_StartRealPlay_fn StartRealPlay = nullptr;
  Qorv_StopRealPlay_fn StopRealPlay = nullptr;
  Qorv_StartTalk_fn StartTalk = nullptr;
  Qorv_StopTalk_fn StopTalk = nullptr;
  Qorv_SendTalkData_fn SendTalkData = nullptr;
  Qorv_GetDevConfig_fn GetDevConfig = nullptr;
  Qorv_SetDevConfig_fn SetDevConfig = nullptr;
  Qorv_MakeKeyFrame_fn MakeKeyFrame = nullptr;
  Qorv_SendPtzCtrl_fn SendPtzCtrl = nullptr;
  Qorv_QueryRecrodFile_fn QueryRecrodFile = nullptr;
  Qorv_PlaybackByRecordFile_fn PlaybackByRecordFile = nullptr;
  Qorv_DownLoadByRecordFile_fn DownLoadByRecordFile = nullptr;
  Qorv_PlaybackByTime_fn PlaybackByTime = nullptr;
  Qorv_PlaybackControl_fn PlaybackControl = nullptr;
  Qorv_PausePlayback_fn PausePlayback = nullptr;
  Qorv_StopPlayback_fn StopPlayback = nullptr;
  Qorv_StopDownLoad_fn StopDownLoad = nullptr;
  Qorv_SeekPlayBack_fn SeekPlayBack = nullptr;
  Qorv_SearchDevice_fn SearchDevice = nullptr;
  Qorv_SetMessageCallback_fn SetMessageCallback = nullptr;
  Qorv_SynDeviceTime_fn SynDeviceTime = nullptr;
  Qorv_IoControl_fn IoControl = nullptr;
  QORV_InitP2PServerAddress_fn InitP2PServerAddress = nullptr;
  QORV_MouseClick_fn MouseClick = nullptr;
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
