#include "SDKCalmothConnect.h"

using namespace qorv;

struct SDKCalmothConnect::StreamContext {};
struct SDKCalmothConnect::P2PDevice {};

SDKCalmothConnect::SDKCalmothConnect() = default;
SDKCalmothConnect::~SDKCalmothConnect() = default;

// Not yet carried out: each answers its failure value.
bool SDKCalmothConnect::InitSDK(int) { return false; }
void SDKCalmothConnect::UnInitSDK() {}
Long SDKCalmothConnect::LoginDevice(const char*, int, const char*, const char*, LoginDeviceInfo*,
                                    int*, int) {
  return 0;
}
int SDKCalmothConnect::Logout(Long) { return 0; }
void SDKCalmothConnect::SetMessageCallback(int, void*, UserValue) {}
Long SDKCalmothConnect::StartRealPlay(Long, int, int, WindowHandle, StreamDataCallback, UserValue,
                                      int*) {
  return 0;
}
int SDKCalmothConnect::StopRealPlay(Long, int, int) { return 0; }
bool SDKCalmothConnect::MakeKeyFrame(Long, int, int) { return false; }
Long SDKCalmothConnect::StartTalk(Long, TalkFormat*, TalkDataCallback, UserValue) { return 0; }
bool SDKCalmothConnect::StopTalk(Long, int) { return false; }
int SDKCalmothConnect::SendTalkData(Long, const char*, int) { return 0; }
bool SDKCalmothConnect::SendPtzCtrl(Long, int, int, PtzParam*, PtzCruiseRoute*, int, bool) {
  return false;
}
int SDKCalmothConnect::QueryRecrodFile(const RecordQueryCondition*, RecordSearchCallback,
                                       UserValue) {
  return -1;
}
Long SDKCalmothConnect::PlaybackByRecordFile(Long, int, const RecordFileInfo*, ProgressCallback,
                                             StreamDataCallback, UserValue) {
  return 0;
}
Long SDKCalmothConnect::PlaybackByTime(Long, int, Time32, Time32, ProgressCallback,
                                       StreamDataCallback, UserValue, int, int) {
  return 0;
}
bool SDKCalmothConnect::PlaybackControl(Long, int, int) { return false; }
bool SDKCalmothConnect::PausePlayback(Long, int, int, bool) { return false; }
bool SDKCalmothConnect::SeekPlayBack(Long, int, int, int, int) { return false; }
bool SDKCalmothConnect::StopPlayback(Long, int, int) { return false; }
Long SDKCalmothConnect::DownLoadByRecordFile(Long, int, const RecordFileInfo*, const char*,
                                             ProgressCallback, UserValue) {
  return 0;
}
bool SDKCalmothConnect::StopDownLoad(Long, int, int) { return false; }
bool SDKCalmothConnect::SearchDevice(DevSearchInfo*, int*, int) { return false; }
bool SDKCalmothConnect::GetDevConfig(Long, int, int, int, void*, int, int, bool) { return false; }
bool SDKCalmothConnect::SetDevConfig(Long, int, int, void*, int, bool) { return false; }
bool SDKCalmothConnect::SynDeviceTime(Long) { return false; }
bool SDKCalmothConnect::IoControl(Long, int, void*, int) { return false; }
