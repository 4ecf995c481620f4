// Brivane's adapter: carries the plug-in interface out over BRNetSDK and Lanscan. One
// object per plug-in (getConnect) holds every table.
//
// Locks (all non-recursive, never two held at once, none held while the host or
// BRNetSDK is called):
//   m_searchMutex    guards m_devSearchInfo, m_DeviceIndex
//   m_loginMutex     guards m_loginMap and its LoginRecords
//   m_streamMutex    guards m_liveMap and m_playMap
//   m_portMutex      guards m_portUsed
//   m_sdkToPortMutex guards m_sdkToPort
//   m_portToSdkMutex guards m_portToSdk
#pragma once

#include <QMutex>

#include <cstdint>
#include <map>

#include "CMyThread.h"
#include "qorv/plugin_interface.h"

class SDKBrivaneConnect {
 public:
  SDKBrivaneConnect();
  ~SDKBrivaneConnect();
  SDKBrivaneConnect(const SDKBrivaneConnect&) = delete;
  SDKBrivaneConnect& operator=(const SDKBrivaneConnect&) = delete;

  // ---- the methods behind the exports (argument lists of the exports) ----
  bool InitSDK(int adapterId);
  void UnInitNetSDK();
  qorv::Long LoginDevice(const char* address, int port, const char* user, const char* password,
                         qorv::LoginDeviceInfo* info, int* error, int p2p);
  int Logout(qorv::Long loginHandle);
  void SetMessageCallback(int type, void* callback, qorv::UserValue user);
  qorv::Long StartRealPlay(qorv::Long loginHandle, int channel, int streamType,
                           qorv::WindowHandle window, qorv::StreamDataCallback callback,
                           qorv::UserValue user, int* error);
  int StopRealPlay(qorv::Long liveHandle, int, int);
  bool MakeKeyFrame(qorv::Long loginHandle, int channel, int streamType);
  qorv::Long StartTalk(qorv::Long loginHandle, qorv::TalkFormat* format,
                       qorv::TalkDataCallback callback, qorv::UserValue user);
  bool StopTalk(qorv::Long talkHandle, int);
  int SendTalkData(qorv::Long talkHandle, const char* data, int size);
  bool SendPtzCtrl(qorv::Long loginHandle, int channel, int code, qorv::PtzParam* param,
                   qorv::PtzCruiseRoute* cruises, int, bool);
  int QueryRecrodFile(const qorv::RecordQueryCondition* condition,
                      qorv::RecordSearchCallback callback, qorv::UserValue user);
  qorv::Long PlaybackByRecordFile(qorv::Long loginHandle, int channel,
                                  const qorv::RecordFileInfo* file,
                                  qorv::ProgressCallback progress, qorv::StreamDataCallback data,
                                  qorv::UserValue user);
  qorv::Long PlaybackByTime(qorv::Long loginHandle, int channel, qorv::Time32 start,
                            qorv::Time32 end, qorv::ProgressCallback progress,
                            qorv::StreamDataCallback data, qorv::UserValue user, int, int);
  bool PlaybackControl(qorv::Long playHandle, int a, int b);
  bool PausePlayback(qorv::Long playHandle, int, int, bool pause);
  bool SeekPlayBack(qorv::Long playHandle, int seconds, int bytes, int, int);
  bool StopPlayback(qorv::Long playHandle, int, int);
  qorv::Long DownLoadByRecordFile(qorv::Long loginHandle, int channel,
                                  const qorv::RecordFileInfo* file, const char* targetPath,
                                  qorv::ProgressCallback progress, qorv::UserValue user);
  bool StopDownLoad(qorv::Long downloadHandle, int, int);
  bool SearchDevice(qorv::DevSearchInfo* devices, int* count, int waitMilliseconds);
  bool GetDevConfig(qorv::Long loginHandle, int command, int channel, int, void* record, int, int,
                    bool);
  bool SetDevConfig(qorv::Long loginHandle, int command, int channel, void* record, int option,
                    bool);
  bool SynDeviceTime(qorv::Long loginHandle);
  bool IoControl(qorv::Long loginHandle, int selector, void* buffer, int length);

  struct LoginRecord;
  struct LiveRecord;
  struct PlayRecord;

 private:
  QMutex m_searchMutex;
  std::map<std::int32_t, LoginRecord*> m_loginMap;
  QMutex m_loginMutex;
  qorv::MessageCallback m_msgCallback = nullptr;
  qorv::UserValue m_msgUser = 0;
  std::map<std::int32_t, LiveRecord*> m_liveMap;
  std::map<std::int32_t, PlayRecord*> m_playMap;
  QMutex m_streamMutex;
  CMyThread m_searchThread;
  CMyThread m_downloadThread;
  std::int32_t speedLevel = 0;
  qorv::DisconnectCallback m_disconnectCallback = nullptr;
  qorv::UserValue m_disconnectUser = 0;
  qorv::RecordSearchCallback m_recordCallback = nullptr;
  qorv::UserValue m_recordUser = 0;
  std::int32_t m_adapterId = 4;
  qorv::DevSearchInfo m_devSearchInfo[qorv::kMaxDiscoveredDevices] = {};
  std::int32_t m_DeviceIndex = 0;
  QMutex m_portMutex;
  std::int32_t m_portUsed[1000] = {};
  QMutex m_sdkToPortMutex;
  std::map<std::int32_t, std::int32_t> m_sdkToPort;
  QMutex m_portToSdkMutex;
  std::map<std::int32_t, std::int32_t> m_portToSdk;
};
