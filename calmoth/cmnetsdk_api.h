// cmnetsdk bound by export ordinal only: the library is loaded once per process from the
// plug-in's own folder and each entry point is resolved by its number. An entry point
// that is missing (or the whole library) stays null, and every call site answers its
// failure value instead of calling it.
#pragma once

#include "cmnetsdk.h"

namespace calmoth {

struct CmnApi {
  cmn::InitFn init = nullptr;                              // 1
  cmn::CleanupFn cleanup = nullptr;                        // 2
  cmn::LoginFn login = nullptr;                            // 5
  cmn::LogoutFn logout = nullptr;                          // 6
  cmn::SetMessageCallbackFn setMessageCallback = nullptr;  // 7
  cmn::BeforeLogoutFn beforeLogout = nullptr;              // 9
  cmn::CloseLiveFn closeLive = nullptr;                    // 12
  cmn::SetStreamCallbackFn setStreamCallback = nullptr;    // 20
  cmn::FindFilesFn findFiles = nullptr;                    // 22
  cmn::PauseFn pause = nullptr;                            // 24
  cmn::SeekFn seek = nullptr;                              // 25
  cmn::StopPlayFn stopPlay = nullptr;                      // 26
  cmn::DownloadFn download = nullptr;                      // 32
  cmn::KeyFrameFn keyFrame = nullptr;                      // 63
  cmn::GetConfigFn getConfig = nullptr;                    // 72
  cmn::SetConfigFn setConfig = nullptr;                    // 73
  cmn::IoControlFn ioControl = nullptr;                    // 77
  cmn::Message8472Fn message8472 = nullptr;                // 79
  cmn::QueryStateFn queryState = nullptr;                  // 83
  cmn::AfterLoginFn afterLogin = nullptr;                  // 85
  cmn::OpenLiveFn openLive = nullptr;                      // 88
  cmn::LastErrorFn lastError = nullptr;                    // 90
  cmn::PlayFileFn playFile = nullptr;                      // 91
  cmn::PlayTimeFn playTime = nullptr;                      // 92
  cmn::StartTalkFn startTalk = nullptr;                    // 93
  cmn::SendTalkFn sendTalk = nullptr;                      // 95
  cmn::StopTalkFn stopTalk = nullptr;                      // 99
  cmn::PtzFn ptz = nullptr;                                // 103
  cmn::TalkSettingFn talkSetting = nullptr;                // 120
  cmn::NetworkTimingFn networkTiming = nullptr;            // 133
  cmn::StartSearchFn startSearch = nullptr;                // 213
  cmn::StopSearchFn stopSearch = nullptr;                  // 214
};

// The process's binding, made on first use (thread-safe); never unloaded.
const CmnApi& cmnApi();

// Calls `fn` when it was resolved, else answers `failure`.
template <class R, class Fn, class... Args>
R cmnCall(Fn fn, R failure, Args... args) {
  return fn ? static_cast<R>(fn(args...)) : failure;
}

}  // namespace calmoth
