/*
 * Resolves cmnetsdk's entry points into one table of typed function pointers. The first cmnApi()
 * call runs load(), which finds the library and has bind() fill one slot per ordinal; later calls
 * return the same table. A failed load is kept as well: the table stays empty until the process
 * ends.
 */
#include "cmnetsdk_api.h"

#include <windows.h>

#include "function_cast.h"
#include "plugin_folder.h"

namespace calmoth {

namespace {

// Fn is deduced from the slot and the cast is unchecked, so an ordinal paired with the wrong slot
// compiles and fails only when called.
template <class Fn>
void bind(HMODULE module, cmn::Ordinal ordinal, Fn& slot) {
  slot = module ? function_cast<Fn>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))) : nullptr;
}

CmnApi load() {
  CmnApi api;
  const std::string folder = pluginFolder();
  if (folder.empty()) return api;
  // The altered search path makes Windows look for cmnetsdk's own dependencies beside it, not
  // beside the host's executable.
  HMODULE m = loadLibraryAt(folder + "/" CMN_LIBRARY_NAME, LOAD_WITH_ALTERED_SEARCH_PATH);
  // The handle is never freed, because the table's pointers lead into the module.
  if (!m) return api;
  bind(m, cmn::kInit, api.init);
  bind(m, cmn::kCleanup, api.cleanup);
  bind(m, cmn::kLogin, api.login);
  bind(m, cmn::kLogout, api.logout);
  bind(m, cmn::kSetMessageCallback, api.setMessageCallback);
  bind(m, cmn::kBeforeLogout, api.beforeLogout);
  bind(m, cmn::kCloseLive, api.closeLive);
  bind(m, cmn::kSetStreamCallback, api.setStreamCallback);
  bind(m, cmn::kFindFiles, api.findFiles);
  bind(m, cmn::kPause, api.pause);
  bind(m, cmn::kSeek, api.seek);
  bind(m, cmn::kStopPlay, api.stopPlay);
  bind(m, cmn::kDownload, api.download);
  bind(m, cmn::kKeyFrame, api.keyFrame);
  bind(m, cmn::kGetConfig, api.getConfig);
  bind(m, cmn::kSetConfig, api.setConfig);
  bind(m, cmn::kIoControl, api.ioControl);
  bind(m, cmn::kMessage8472, api.message8472);
  bind(m, cmn::kQueryState, api.queryState);
  bind(m, cmn::kAfterLogin, api.afterLogin);
  bind(m, cmn::kOpenLive, api.openLive);
  bind(m, cmn::kLastError, api.lastError);
  bind(m, cmn::kPlayFile, api.playFile);
  bind(m, cmn::kPlayTime, api.playTime);
  bind(m, cmn::kStartTalk, api.startTalk);
  bind(m, cmn::kSendTalk, api.sendTalk);
  bind(m, cmn::kStopTalk, api.stopTalk);
  bind(m, cmn::kPtz, api.ptz);
  bind(m, cmn::kTalkSetting, api.talkSetting);
  bind(m, cmn::kNetworkTiming, api.networkTiming);
  bind(m, cmn::kStartSearch, api.startSearch);
  bind(m, cmn::kStopSearch, api.stopSearch);
  return api;
}

}  // namespace

const CmnApi& cmnApi() {
  static const CmnApi api = load();
  return api;
}

}  // namespace calmoth
