// The plug-in interface: records owned by the interface itself, the six callback
// types, alarm, error and class codes, and the 28 exported functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorv/abi.h"
#include "qorv/records.h"

namespace qorv {

#pragma pack(push, 1)

// Filled by Qorv_LoginDevice; a plug-in writes only the fields its adapter names.
struct LoginDeviceInfo {
  std::int32_t channelCount;       // video channels
  std::int32_t alarmInCount;       // alarm inputs
  std::int32_t alarmOutCount;      // alarm outputs
  std::int32_t audioChannelCount;  // audio channels
  std::int32_t reserved16;         // written by neither plug-in
  std::int32_t talkChannelCount;   // talk input channels (Calmoth only)
  std::int32_t reserved24;         // written by neither plug-in
  std::int32_t deviceClass;        // DeviceClass
};
static_assert(sizeof(LoginDeviceInfo) == 32);
static_assert(offsetof(LoginDeviceInfo, channelCount) == 0);
static_assert(offsetof(LoginDeviceInfo, alarmInCount) == 4);
static_assert(offsetof(LoginDeviceInfo, alarmOutCount) == 8);
static_assert(offsetof(LoginDeviceInfo, audioChannelCount) == 12);
static_assert(offsetof(LoginDeviceInfo, reserved16) == 16);
static_assert(offsetof(LoginDeviceInfo, talkChannelCount) == 20);
static_assert(offsetof(LoginDeviceInfo, reserved24) == 24);
static_assert(offsetof(LoginDeviceInfo, deviceClass) == 28);

// Passed to Qorv_StartTalk.
struct TalkFormat {
  std::int32_t encoding;       // audio encoding
  std::int32_t bitsPerSample;  // bits per sample
  std::int32_t sampleRate;     // Hz
};
static_assert(sizeof(TalkFormat) == 12);
static_assert(offsetof(TalkFormat, encoding) == 0);
static_assert(offsetof(TalkFormat, bitsPerSample) == 4);
static_assert(offsetof(TalkFormat, sampleRate) == 8);

#pragma pack(pop)

// Device class codes (LoginDeviceInfo::deviceClass, DevSearchInfo::deviceClass).
enum DeviceClass : std::int32_t {
  kClassDvr = 1,  // digital video recorder, and everything no other class takes
  kClassIpc = 2,  // network camera
  kClassNvr = 4,  // network video recorder
  kClassHvr = 5,  // hybrid video recorder
  kClassNvs = 6,  // network video server (encoder or decoder box)
};

// Second argument of MessageCallback.
enum AlarmCode : int {
  kAlarmInput = 0,
  kAlarmMotion = 1,
  kAlarmTampering = 2,
  kAlarmVideoLoss = 3,
  kAlarmDiskFull = 4,
  kAlarmDiskError = 5,
};

// Written through the int* error argument of Qorv_LoginDevice and Qorv_StartRealPlay.
enum HostError : int {
  kErrWrongPassword = -11301,
  kErrNoSuchUser = -11302,
  kErrUserLocked = -11303,
  kErrUserBlocked = -11304,
  kErrAlreadyLoggedIn = -11305,
  kErrUnreachable = -11307,  // also: P2P proxy failed
  kErrTimeout = -10005,
  kErrBusy = 7,
  kErrNoLiveVideo = -10009,  // Qorv_StartRealPlay only
};

// First argument of Qorv_SetMessageCallback.
enum NotificationType : int {
  kNotifyMessage = 0,
  kNotifyDisconnect = 3,
};

// Stream types of Qorv_StartRealPlay and Qorv_MakeKeyFrame.
enum StreamType : int {
  kStreamMain = 0,
  kStreamMainAlt = 1,
  kStreamSub1 = 2,
  kStreamSub2 = 3,
  kStreamSub3 = 4,
};

// Callback types. Every one ends with the host's user value.
using MessageCallback = void(QORV_CALLBACK*)(Long loginHandle, int alarmCode,
                                             const std::uint8_t* channelState, int stateCount,
                                             UserValue user);
using DisconnectCallback = void(QORV_CALLBACK*)(Long loginHandle, const char* address, int port,
                                                UserValue user);
using StreamDataCallback = int(QORV_CALLBACK*)(Long handle, int dataType, const std::uint8_t* data,
                                               int size, UserValue user);
using ProgressCallback = void(QORV_CALLBACK*)(Long handle, int total, int position,
                                              UserValue user);
using RecordSearchCallback = void(QORV_CALLBACK*)(RecordFileInfo* entries, int count,
                                                  UserValue user);
using TalkDataCallback = void(QORV_CALLBACK*)(Long talkHandle, const char* data, ULong size,
                                              std::uint8_t audioFlag, UserValue user);

// Channel state bytes a MessageCallback carries at most.
inline constexpr int kAlarmStateBytes = 32;

// ---- The 28 exports, in ordinal order --------------------------------------------------

using Qorv_InitSDK_fn = bool(QORV_CDECL*)(int adapterId);
using Qorv_UnInitSDK_fn = void(QORV_CDECL*)();
using Qorv_LoginDevice_fn = Long(QORV_CDECL*)(const char* address, int port, const char* user,
                                              const char* password, LoginDeviceInfo* info,
                                              int* error, int p2p);
using Qorv_Logout_fn = int(QORV_CDECL*)(Long loginHandle);
using Qorv_StartRealPlay_fn = Long(QORV_CDECL*)(Long loginHandle, int channel, int streamType,
                                                WindowHandle window, StreamDataCallback callback,
                                                UserValue user, int* error);
using Qorv_StopRealPlay_fn = int(QORV_CDECL*)(Long liveHandle, int, int);
using Qorv_StartTalk_fn = Long(QORV_CDECL*)(Long loginHandle, TalkFormat* format,
                                            TalkDataCallback callback, UserValue user);
using Qorv_StopTalk_fn = bool(QORV_CDECL*)(Long talkHandle, int);
using Qorv_SendTalkData_fn = int(QORV_CDECL*)(Long talkHandle, const char* data, int size);
using Qorv_GetDevConfig_fn = bool(QORV_CDECL*)(Long loginHandle, int command, int channel, int,
                                               void* record, int, int, bool);
using Qorv_SetDevConfig_fn = bool(QORV_CDECL*)(Long loginHandle, int command, int channel,
                                               void* record, int option, bool);
using Qorv_MakeKeyFrame_fn = bool(QORV_CDECL*)(Long loginHandle, int channel, int streamType);
using Qorv_SendPtzCtrl_fn = bool(QORV_CDECL*)(Long loginHandle, int channel, int code,
                                              PtzParam* param, PtzCruiseRoute* cruises, int,
                                              bool);
using Qorv_QueryRecrodFile_fn = int(QORV_CDECL*)(const RecordQueryCondition* condition,
                                                 RecordSearchCallback callback, UserValue user);
using Qorv_PlaybackByRecordFile_fn = Long(QORV_CDECL*)(Long loginHandle, int,
                                                       const RecordFileInfo* file,
                                                       ProgressCallback progress,
                                                       StreamDataCallback data, UserValue user);
using Qorv_DownLoadByRecordFile_fn = Long(QORV_CDECL*)(Long loginHandle, int channel,
                                                       const RecordFileInfo* file,
                                                       const char* targetPath,
                                                       ProgressCallback progress, UserValue user);
using Qorv_PlaybackByTime_fn = Long(QORV_CDECL*)(Long loginHandle, int channel, Time32 start,
                                                 Time32 end, ProgressCallback progress,
                                                 StreamDataCallback data, UserValue user, int,
                                                 int);
using Qorv_PlaybackControl_fn = bool(QORV_CDECL*)(Long playHandle, int a, int b);
using Qorv_PausePlayback_fn = bool(QORV_CDECL*)(Long playHandle, int, int, Flag8 pause);
using Qorv_StopPlayback_fn = bool(QORV_CDECL*)(Long playHandle, int, int);
using Qorv_StopDownLoad_fn = bool(QORV_CDECL*)(Long downloadHandle, int, int);
using Qorv_SeekPlayBack_fn = bool(QORV_CDECL*)(Long playHandle, int seconds, int bytes, int,
                                               int);
using Qorv_SearchDevice_fn = bool(QORV_CDECL*)(DevSearchInfo* devices, int* count,
                                               int waitMilliseconds);
using Qorv_SetMessageCallback_fn = void(QORV_CDECL*)(int type, void* callback, UserValue user);
using Qorv_SynDeviceTime_fn = bool(QORV_CDECL*)(Long loginHandle);
using Qorv_IoControl_fn = bool(QORV_CDECL*)(Long loginHandle, int selector, void* buffer,
                                            int length);
using QORV_InitP2PServerAddress_fn = bool(QORV_CDECL*)();
using QORV_MouseClick_fn = bool(QORV_CDECL*)(Long, void*);

inline constexpr std::size_t kExportCount = 28;

// The names a host resolves, ordinal i + 1 at index i. QORV_MouseClick is looked up
// under the decorated name of `bool QORV_MouseClick(long, void*)`, cdecl.
inline constexpr const char* kExportNames[kExportCount] = {
    "Qorv_InitSDK",
    "Qorv_UnInitSDK",
    "Qorv_LoginDevice",
    "Qorv_Logout",
    "Qorv_StartRealPlay",
    "Qorv_StopRealPlay",
    "Qorv_StartTalk",
    "Qorv_StopTalk",
    "Qorv_SendTalkData",
    "Qorv_GetDevConfig",
    "Qorv_SetDevConfig",
    "Qorv_MakeKeyFrame",
    "Qorv_SendPtzCtrl",
    "Qorv_QueryRecrodFile",
    "Qorv_PlaybackByRecordFile",
    "Qorv_DownLoadByRecordFile",
    "Qorv_PlaybackByTime",
    "Qorv_PlaybackControl",
    "Qorv_PausePlayback",
    "Qorv_StopPlayback",
    "Qorv_StopDownLoad",
    "Qorv_SeekPlayBack",
    "Qorv_SearchDevice",
    "Qorv_SetMessageCallback",
    "Qorv_SynDeviceTime",
    "Qorv_IoControl",
    "QORV_InitP2PServerAddress",
    QORV_MOUSECLICK_DECORATED_NAME,
};

}  // namespace qorv
