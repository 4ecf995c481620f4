#include "SDKBrivaneConnect.h"

using namespace qorv;

struct SDKBrivaneConnect::LoginRecord {};
struct SDKBrivaneConnect::LiveRecord {};
struct SDKBrivaneConnect::PlayRecord {};

SDKBrivaneConnect::SDKBrivaneConnect() = default;
SDKBrivaneConnect::~SDKBrivaneConnect() = default;

// Not yet carried out: each answers its failure value.
bool SDKBrivaneConnect::InitSDK(int adapterId) {
  m_adapterId = adapterId;
  return false;
}
void SDKBrivaneConnect::UnInitNetSDK() {}
Long SDKBrivaneConnect::LoginDevice(const char*, int, const char*, const char*, LoginDeviceInfo*,
                                    int*, int) {
  return 0;
}
int SDKBrivaneConnect::Logout(Long) { return 0; }
void SDKBrivaneConnect::SetMessageCallback(int, void*, UserValue) {}
Long SDKBrivaneConnect::StartRealPlay(Long, int, int, WindowHandle, StreamDataCallback, UserValue,
                                      int*) {
  return 0;
}
int SDKBrivaneConnect::StopRealPlay(Long, int, int) { return 0; }
bool SDKBrivaneConnect::MakeKeyFrame(Long, int, int) { return false; }
Long SDKBrivaneConnect::StartTalk(Long, TalkFormat*, TalkDataCallback, UserValue) { return 0; }
bool SDKBrivaneConnect::StopTalk(Long, int) { return false; }
int SDKBrivaneConnect::SendTalkData(Long, const char*, int) { return 0; }
bool SDKBrivaneConnect::SendPtzCtrl(Long, int, int, PtzParam*, PtzCruiseRoute*, int, bool) {
  return false;
}
int SDKBrivaneConnect::QueryRecrodFile(const RecordQueryCondition*, RecordSearchCallback,
                                       UserValue) {
  return -1;
}
Long SDKBrivaneConnect::PlaybackByRecordFile(Long, int, const RecordFileInfo*, ProgressCallback,
                                             StreamDataCallback, UserValue) {
  return 0;
}
Long SDKBrivaneConnect::PlaybackByTime(Long, int, Time32, Time32, ProgressCallback,
                                       StreamDataCallback, UserValue, int, int) {
  return 0;
}
bool SDKBrivaneConnect::PlaybackControl(Long, int, int) { return false; }
bool SDKBrivaneConnect::PausePlayback(Long, int, int, bool) { return false; }
bool SDKBrivaneConnect::SeekPlayBack(Long, int, int, int, int) { return false; }
bool SDKBrivaneConnect::StopPlayback(Long, int, int) { return false; }
Long SDKBrivaneConnect::DownLoadByRecordFile(Long, int, const RecordFileInfo*, const char*,
                                             ProgressCallback, UserValue) {
  return 0;
}
bool SDKBrivaneConnect::StopDownLoad(Long, int, int) { return false; }
bool SDKBrivaneConnect::SearchDevice(DevSearchInfo*, int*, int) { return false; }
bool SDKBrivaneConnect::GetDevConfig(Long, int, int, int, void*, int, int, bool) { return false; }
bool SDKBrivaneConnect::SetDevConfig(Long, int, int, void*, int, bool) { return false; }
bool SDKBrivaneConnect::SynDeviceTime(Long) { return false; }
bool SDKBrivaneConnect::IoControl(Long, int, void*, int) { return false; }
