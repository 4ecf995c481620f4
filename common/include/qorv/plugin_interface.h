// The plug-in interface: records owned by the interface itself, the six callback
// types, alarm, error and class codes, and the types and names of the 28 exported
// functions (listed in export_list.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "qorv/abi.h"
#include "qorv/export_list.h"
#include "qorv/records.h"

namespace qorv {

#pragma pack(push, 1)

// Filled by Qorv_LoginDevice; a plug-in writes only the fields its adapter names.
struct LoginDeviceInfo {
  std::int32_t channelCount;   // video channels
  std::int32_t alarmInCount;   // alarm inputs
  std::int32_t alarmOutCount;  // alarm outputs
  std::int32_t audioChannelCount;
  std::int32_t reserved16;        // written by neither plug-in
  std::int32_t talkChannelCount;  // talk input channels (Calmoth only)
  std::int32_t reserved24;        // written by neither plug-in
  std::int32_t deviceClass;       // DeviceClass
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
  std::int32_t encoding;  // audio encoding
  std::int32_t bitsPerSample;
  std::int32_t sampleRate;  // Hz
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
using ProgressCallback = void(QORV_CALLBACK*)(Long handle, int total, int position, UserValue user);
using RecordSearchCallback = void(QORV_CALLBACK*)(RecordFileInfo* entries, int count,
                                                  UserValue user);
using TalkDataCallback = void(QORV_CALLBACK*)(Long talkHandle, const char* data, ULong size,
                                              std::uint8_t audioFlag, UserValue user);

// Channel state bytes a MessageCallback carries at most.
inline constexpr int kAlarmStateBytes = 32;

// ---- The 28 exports, in ordinal order --------------------------------------------------
// export_list.h lists them with what each one does. For each export `name` there is
// `name##_fn`, the type a host calls it through (Qorv_InitSDK_fn, Qorv_UnInitSDK_fn, ...,
// QORV_InitP2PServerAddress_fn, QORV_MouseClick_fn); every one is cdecl.

#define QORV_EXPORT_FN_TYPE(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  using name##_fn = ret(QORV_CDECL*) params;
QORV_EXPORT_LIST(QORV_EXPORT_FN_TYPE)
#undef QORV_EXPORT_FN_TYPE

#define QORV_EXPORT_ORDINAL(ordinal, ...) ordinal,
inline constexpr int kExportOrdinals[] = {QORV_EXPORT_LIST(QORV_EXPORT_ORDINAL)};
#undef QORV_EXPORT_ORDINAL

inline constexpr std::size_t kExportCount = std::size(kExportOrdinals);

// The list's ordinals are its places: the Windows export table and every host's table by
// index agree.
inline constexpr bool exportOrdinalsArePlaces() {
  for (std::size_t i = 0; i < kExportCount; ++i) {
    if (kExportOrdinals[i] != static_cast<int>(i + 1)) return false;
  }
  return true;
}
static_assert(exportOrdinalsArePlaces(), "export_list.h: ordinals must run 1, 2, ... in order");

// The names a host resolves, ordinal i + 1 at index i. QORV_MouseClick is looked up
// under the decorated name of `bool QORV_MouseClick(long, void*)`, cdecl.
#define QORV_EXPORT_NAME(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  QORV_EXPORT_LOOKUP_NAME(name, symbol),
inline constexpr const char* kExportNames[kExportCount] = {QORV_EXPORT_LIST(QORV_EXPORT_NAME)};
#undef QORV_EXPORT_NAME

}  // namespace qorv
