// A trivial adapter for the export frame: every method returns a fixed value and keeps
// no state, so the frame can be built for Windows without Qt or any SDK. The values are
// distinct where the result type allows, so a caller can tell which method ran.
#pragma once

#include "qorv/plugin_interface.h"

// No method here calls a callback it is given, so a host that waits for stream data, progress or
// search results from this adapter waits in vain.
struct TrivialAdapter {
  bool InitSDK(int) { return true; }
  // Leaves the device info and the error number as the caller set them; the result is all a caller
  // can check.
  qorv::Long LoginDevice(const char*, int, const char*, const char*, qorv::LoginDeviceInfo*, int*,
                         int) {
    // The Windows loader expects this number from Qorv_LoginDevice, so the two must change
    // together.
    return 1003;
  }
  int Logout(qorv::Long) { return 1004; }
  qorv::Long StartRealPlay(qorv::Long, int, int, qorv::WindowHandle, qorv::StreamDataCallback,
                           qorv::UserValue, int*) {
    return 1005;
  }
  int StopRealPlay(qorv::Long, int, int) { return 1006; }
  qorv::Long StartTalk(qorv::Long, qorv::TalkFormat*, qorv::TalkDataCallback, qorv::UserValue) {
    return 1007;
  }
  bool StopTalk(qorv::Long, int) { return true; }
  // Echoes the size, so the result also shows that the third argument arrived intact: 160 in gives
  // 160 back.
  int SendTalkData(qorv::Long, const char*, int size) { return size; }
  // Reports success without writing the buffer, which keeps whatever the caller had put there.
  bool GetDevConfig(qorv::Long, int, int, int, void*, int, int, bool) { return true; }
  bool SetDevConfig(qorv::Long, int, int, void*, int, bool) { return true; }
  bool MakeKeyFrame(qorv::Long, int, int) { return true; }
  bool SendPtzCtrl(qorv::Long, int, int, qorv::PtzParam*, qorv::PtzCruiseRoute*, int, bool) {
    return true;
  }
  int QueryRecrodFile(const qorv::RecordQueryCondition*, qorv::RecordSearchCallback,
                      qorv::UserValue) {
    return 1014;
  }
  qorv::Long PlaybackByRecordFile(qorv::Long, int, const qorv::RecordFileInfo*,
                                  qorv::ProgressCallback, qorv::StreamDataCallback,
                                  qorv::UserValue) {
    return 1015;
  }
  qorv::Long DownLoadByRecordFile(qorv::Long, int, const qorv::RecordFileInfo*, const char*,
                                  qorv::ProgressCallback, qorv::UserValue) {
    return 1016;
  }
  qorv::Long PlaybackByTime(qorv::Long, int, qorv::Time32, qorv::Time32, qorv::ProgressCallback,
                            qorv::StreamDataCallback, qorv::UserValue, int, int) {
    return 1017;
  }
  bool PlaybackControl(qorv::Long, int, int) { return true; }
  bool PausePlayback(qorv::Long, int, int, bool) { return true; }
  bool StopPlayback(qorv::Long, int, int) { return true; }
  bool StopDownLoad(qorv::Long, int, int) { return true; }
  bool SeekPlayBack(qorv::Long, int, int, int, int) { return true; }
  // Success with a count of zero means an empty result: the device array is not touched, and a
  // null count is accepted.
  bool SearchDevice(qorv::DevSearchInfo*, int* count, int) {
    if (count) *count = 0;
    return true;
  }
  void SetMessageCallback(int, void*, qorv::UserValue) {}
  bool SynDeviceTime(qorv::Long) { return true; }
  bool IoControl(qorv::Long, int, void*, int) { return true; }
};

using PluginAdapter = TrivialAdapter;
inline constexpr bool kTraceConnect = false;
// The adapter owns nothing, so there is nothing to let go of.
inline void releaseAdapter(PluginAdapter&) {}
