// A trivial adapter for the export frame: every method returns a fixed value and keeps
// no state, so the frame can be built for Windows without Qt or any SDK. The values are
// distinct where the result type allows, so a caller can tell which method ran.
#pragma once

#include "qorv/exports.h"

struct TrivialAdapter {
  QORV_ADAPTER_METHODS
};

inline bool TrivialAdapter::InitSDK(int) { return true; }
inline qorv::Long TrivialAdapter::LoginDevice(const char*, int, const char*, const char*,
                                              qorv::LoginDeviceInfo*, int*, int) {
  return 1003;
}
inline int TrivialAdapter::Logout(qorv::Long) { return 1004; }
inline qorv::Long TrivialAdapter::StartRealPlay(qorv::Long, int, int, qorv::WindowHandle,
                                                qorv::StreamDataCallback, qorv::UserValue, int*) {
  return 1005;
}
inline int TrivialAdapter::StopRealPlay(qorv::Long, int, int) { return 1006; }
inline qorv::Long TrivialAdapter::StartTalk(qorv::Long, qorv::TalkFormat*, qorv::TalkDataCallback,
                                            qorv::UserValue) {
  return 1007;
}
inline bool TrivialAdapter::StopTalk(qorv::Long, int) { return true; }
inline int TrivialAdapter::SendTalkData(qorv::Long, const char*, int size) { return size; }
inline bool TrivialAdapter::GetDevConfig(qorv::Long, int, int, int, void*, int, int, bool) {
  return true;
}
inline bool TrivialAdapter::SetDevConfig(qorv::Long, int, int, void*, int, bool) { return true; }
inline bool TrivialAdapter::MakeKeyFrame(qorv::Long, int, int) { return true; }
inline bool TrivialAdapter::SendPtzCtrl(qorv::Long, int, int, qorv::PtzParam*,
                                        qorv::PtzCruiseRoute*, int, bool) {
  return true;
}
inline int TrivialAdapter::QueryRecrodFile(const qorv::RecordQueryCondition*,
                                           qorv::RecordSearchCallback, qorv::UserValue) {
  return 1014;
}
inline qorv::Long TrivialAdapter::PlaybackByRecordFile(qorv::Long, int, const qorv::RecordFileInfo*,
                                                       qorv::ProgressCallback,
                                                       qorv::StreamDataCallback, qorv::UserValue) {
  return 1015;
}
inline qorv::Long TrivialAdapter::DownLoadByRecordFile(qorv::Long, int, const qorv::RecordFileInfo*,
                                                       const char*, qorv::ProgressCallback,
                                                       qorv::UserValue) {
  return 1016;
}
inline qorv::Long TrivialAdapter::PlaybackByTime(qorv::Long, int, qorv::Time32, qorv::Time32,
                                                 qorv::ProgressCallback, qorv::StreamDataCallback,
                                                 qorv::UserValue, int, int) {
  return 1017;
}
inline bool TrivialAdapter::PlaybackControl(qorv::Long, int, int) { return true; }
inline bool TrivialAdapter::PausePlayback(qorv::Long, int, int, qorv::Flag8) { return true; }
inline bool TrivialAdapter::StopPlayback(qorv::Long, int, int) { return true; }
inline bool TrivialAdapter::StopDownLoad(qorv::Long, int, int) { return true; }
inline bool TrivialAdapter::SeekPlayBack(qorv::Long, int, int, int, int) { return true; }
inline bool TrivialAdapter::SearchDevice(qorv::DevSearchInfo*, int* count, int) {
  if (count) *count = 0;
  return true;
}
inline void TrivialAdapter::SetMessageCallback(int, void*, qorv::UserValue) {}
inline bool TrivialAdapter::SynDeviceTime(qorv::Long) { return true; }
inline bool TrivialAdapter::IoControl(qorv::Long, int, void*, int) { return true; }

using PluginAdapter = TrivialAdapter;
inline constexpr bool kTraceConnect = false;
// The adapter owns nothing, so there is nothing to let go of.
inline void releaseAdapter(PluginAdapter&) {}
