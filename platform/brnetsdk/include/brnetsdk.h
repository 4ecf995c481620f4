// BRNetSDK: the network SDK of Brivane-type devices. This stand-in speaks to simulated
// devices over TCP on loopback; its calls, records and results are those the adapter
// relies on. Every call is stdcall on the 32-bit target; callbacks come on SDK threads.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define BRN_STDCALL __attribute__((stdcall))
#else
#define BRN_STDCALL
#endif
#define BRN_API extern "C" __attribute__((visibility("default")))

typedef std::int32_t BRN_LONG;
typedef std::int32_t BRN_BOOL;
typedef std::uint32_t BRN_DWORD;
typedef std::uint16_t BRN_WORD;
typedef std::uint8_t BRN_BYTE;

// ---- Errors (BRN_GetLastError, per thread) ----------------------------------------------
enum : BRN_DWORD {
  BRN_NOERROR = 0,
  BRN_PASSWORD_ERROR = 1,
  BRN_NETWORK_FAIL_CONNECT = 7,
  BRN_NETWORK_RECV_TIMEOUT = 10,
  BRN_PARAMETER_ERROR = 17,
  BRN_INVALID_HANDLE = 18,
  BRN_DEVICE_BUSY = 24,
  BRN_NOT_INITIALISED = 3,
  BRN_USER_NOT_EXIST = 47,
  BRN_USER_LOCKED = 153,
};

// ---- Find statuses (BRN_FindNextFile) ----------------------------------------------------
enum : BRN_LONG {
  BRN_FILE_SUCCESS = 1000,
  BRN_FILE_NOFIND = 1001,
  BRN_ISFINDING = 1002,
  BRN_NOMOREFILE = 1003,
  BRN_FILE_EXCEPTION = 1004,
};

// ---- Message types (BRN_SetMessageCallBack) ----------------------------------------------
enum : BRN_LONG {
  BRN_COMM_ALARM = 0x1100,      // BRN_ALARMINFO
  BRN_COMM_ALARM_V30 = 0x4000,  // BRN_ALARMINFO_V30
};

// ---- Playback control codes -------------------------------------------------------------
enum : BRN_DWORD {
  BRN_PLAYSTART = 1,
  BRN_PLAYPAUSE = 3,
  BRN_PLAYRESTART = 4,
  BRN_PLAYFAST = 5,
  BRN_PLAYSLOW = 6,
  BRN_PLAYSETPOS = 12,  // value: position in percent, 0..100
};

// ---- Stream data types (live and playback data callbacks) --------------------------------
enum : BRN_DWORD {
  BRN_SYSHEAD = 1,     // stream header block, first block of every stream
  BRN_STREAMDATA = 2,  // media data
  BRN_AUDIOSTREAMDATA = 3,
};

// Link mode bit that selects the sub stream in BRN_CLIENTINFO.
inline constexpr BRN_DWORD BRN_LINK_SUBSTREAM = 0x80000000u;

// Device configuration command: set the device time (BRN_TIME, 24 bytes).
inline constexpr BRN_DWORD BRN_SET_TIMECFG = 119;

#pragma pack(push, 1)

// Filled by BRN_Login (80 bytes).
struct BRN_DEVICEINFO {
  BRN_BYTE serialNumber[48];
  BRN_BYTE alarmInCount;        // 48; 255 = unknown
  BRN_BYTE alarmOutCount;       // 49; 255 = unknown
  BRN_BYTE diskCount;           // 50
  BRN_BYTE deviceType;          // 51
  BRN_BYTE analogChannelCount;  // 52; 255 = unknown
  BRN_BYTE firstAnalogChannel;  // 53
  BRN_BYTE audioChannelCount;   // 54
  BRN_BYTE ipChannelCount;      // 55
  BRN_BYTE reserved56[10];
  BRN_BYTE firstIpChannel;  // 66
  BRN_BYTE reserved67[13];
};
static_assert(sizeof(BRN_DEVICEINFO) == 80);
static_assert(offsetof(BRN_DEVICEINFO, alarmInCount) == 48);
static_assert(offsetof(BRN_DEVICEINFO, alarmOutCount) == 49);
static_assert(offsetof(BRN_DEVICEINFO, deviceType) == 51);
static_assert(offsetof(BRN_DEVICEINFO, analogChannelCount) == 52);
static_assert(offsetof(BRN_DEVICEINFO, firstAnalogChannel) == 53);
static_assert(offsetof(BRN_DEVICEINFO, audioChannelCount) == 54);
static_assert(offsetof(BRN_DEVICEINFO, ipChannelCount) == 55);
static_assert(offsetof(BRN_DEVICEINFO, firstIpChannel) == 66);

// Broken-down local time, the layout of the adapters' TimeParts.
struct BRN_TIME {
  BRN_DWORD year, month, day, hour, minute, second;
};
static_assert(sizeof(BRN_TIME) == 24);

// Live view request.
struct BRN_CLIENTINFO {
  BRN_LONG channel;
  BRN_DWORD linkMode;  // bit 31: sub stream
  BRN_LONG window;     // 0: no rendering
  BRN_LONG multicastAddress;
  BRN_LONG reserved;
};
static_assert(sizeof(BRN_CLIENTINFO) == 20);

// Alarm record of message BRN_COMM_ALARM.
struct BRN_ALARMINFO {
  BRN_LONG alarmType;  // 0 input, 2 video loss, 3 motion, 6 tampering, others
  BRN_LONG alarmInputNumber;
  BRN_LONG alarmOutputs[4];
  BRN_LONG reserved24[16];
  BRN_LONG channel[16];  // 88: per-channel flags
  BRN_LONG diskNumber[16];
};
static_assert(sizeof(BRN_ALARMINFO) == 216);
static_assert(offsetof(BRN_ALARMINFO, channel) == 88);

// Alarm record of message BRN_COMM_ALARM_V30.
struct BRN_ALARMINFO_V30 {
  BRN_LONG alarmType;
  BRN_LONG alarmInputNumber;
  BRN_BYTE alarmOutputs[96];
  BRN_BYTE reserved104[64];
  BRN_BYTE channel[64];  // 168: per-channel bytes
  BRN_BYTE diskNumber[32];
};
static_assert(sizeof(BRN_ALARMINFO_V30) == 264);
static_assert(offsetof(BRN_ALARMINFO_V30, channel) == 168);

// One found file (BRN_FindNextFile).
struct BRN_FINDDATA {
  char fileName[100];
  BRN_TIME startTime;  // 100
  BRN_TIME stopTime;   // 124
  BRN_DWORD fileSize;  // 148, bytes
  BRN_BYTE fileType;   // 152: 0 timed, 1 motion, 2 alarm, 3 motion|alarm, 6 manual, ...
  BRN_BYTE locked;
  BRN_BYTE reserved[2];
};
static_assert(sizeof(BRN_FINDDATA) == 156);
static_assert(offsetof(BRN_FINDDATA, startTime) == 100);
static_assert(offsetof(BRN_FINDDATA, stopTime) == 124);
static_assert(offsetof(BRN_FINDDATA, fileSize) == 148);
static_assert(offsetof(BRN_FINDDATA, fileType) == 152);

// One cruise point of BRN_GetPTZCruise; a cruise is 32 of them (128 bytes).
struct BRN_CRUISE_POINT {
  BRN_BYTE preset;  // 0 = end of the cruise
  BRN_BYTE dwell;
  BRN_BYTE speed;
  BRN_BYTE reserved;
};
struct BRN_CRUISE_RET {
  BRN_CRUISE_POINT points[32];
};
static_assert(sizeof(BRN_CRUISE_RET) == 128);

#pragma pack(pop)

// ---- Callbacks --------------------------------------------------------------------------
typedef BRN_BOOL(BRN_STDCALL* BRN_MessageCallback)(BRN_LONG messageType, char* deviceAddress,
                                                   char* data, BRN_DWORD length, void* user);
typedef void(BRN_STDCALL* BRN_RealDataCallback)(BRN_LONG liveHandle, BRN_DWORD dataType,
                                                BRN_BYTE* buffer, BRN_DWORD size, void* user);
typedef void(BRN_STDCALL* BRN_PlayDataCallback)(BRN_LONG playHandle, BRN_DWORD dataType,
                                                BRN_BYTE* buffer, BRN_DWORD size, void* user);
// Audio from the device during a talk; the handle is the SDK's talk handle.
typedef void(BRN_STDCALL* BRN_VoiceDataCallback)(BRN_LONG talkHandle, char* data, BRN_DWORD size,
                                                 BRN_BYTE audioFlag, void* user);

// ---- Calls ------------------------------------------------------------------------------
BRN_API BRN_BOOL BRN_STDCALL BRN_Init(void);
BRN_API BRN_BOOL BRN_STDCALL BRN_Cleanup(void);
BRN_API BRN_BOOL BRN_STDCALL BRN_SetConnectTime(BRN_DWORD waitMilliseconds, BRN_DWORD tryTimes);
BRN_API BRN_BOOL BRN_STDCALL BRN_SetReconnect(BRN_DWORD intervalMilliseconds, BRN_BOOL enable);
BRN_API BRN_DWORD BRN_STDCALL BRN_GetLastError(void);

BRN_API BRN_LONG BRN_STDCALL BRN_Login(const char* address, BRN_WORD port, const char* user,
                                       const char* password, BRN_DEVICEINFO* info);
BRN_API BRN_BOOL BRN_STDCALL BRN_Logout(BRN_LONG userId);
BRN_API BRN_LONG BRN_STDCALL BRN_SetupAlarmChan(BRN_LONG userId);
BRN_API BRN_BOOL BRN_STDCALL BRN_CloseAlarmChan(BRN_LONG alarmHandle);
BRN_API BRN_BOOL BRN_STDCALL BRN_SetMessageCallBack(BRN_MessageCallback callback, void* user);

BRN_API BRN_LONG BRN_STDCALL BRN_RealPlay(BRN_LONG userId, BRN_CLIENTINFO* client,
                                          BRN_RealDataCallback callback, void* user,
                                          BRN_BOOL blocked);
BRN_API BRN_BOOL BRN_STDCALL BRN_StopRealPlay(BRN_LONG liveHandle);
BRN_API BRN_BOOL BRN_STDCALL BRN_MakeKeyFrame(BRN_LONG userId, BRN_LONG channel);
BRN_API BRN_BOOL BRN_STDCALL BRN_MakeKeyFrameSub(BRN_LONG userId, BRN_LONG channel);

// First talk handle is 0; -1 on failure.
BRN_API BRN_LONG BRN_STDCALL BRN_StartVoiceCom(BRN_LONG userId, BRN_VoiceDataCallback callback,
                                               void* user);
BRN_API BRN_BOOL BRN_STDCALL BRN_StopVoiceCom(BRN_LONG talkHandle);
BRN_API BRN_BOOL BRN_STDCALL BRN_VoiceComSendData(BRN_LONG talkHandle, char* data, BRN_DWORD size);

// PTZ through a live view's handle.
BRN_API BRN_BOOL BRN_STDCALL BRN_PTZControlWithSpeed(BRN_LONG liveHandle, BRN_DWORD command,
                                                     BRN_DWORD stop, BRN_DWORD speed);
BRN_API BRN_BOOL BRN_STDCALL BRN_PTZControl(BRN_LONG liveHandle, BRN_DWORD command, BRN_DWORD stop);
BRN_API BRN_BOOL BRN_STDCALL BRN_PTZPreset(BRN_LONG liveHandle, BRN_DWORD command,
                                           BRN_DWORD preset);
BRN_API BRN_BOOL BRN_STDCALL BRN_PTZCruise(BRN_LONG liveHandle, BRN_DWORD command, BRN_BYTE cruise,
                                           BRN_BYTE point, BRN_WORD value);
BRN_API BRN_BOOL BRN_STDCALL BRN_PTZTrack(BRN_LONG liveHandle, BRN_DWORD command);
BRN_API BRN_BOOL BRN_STDCALL BRN_GetPTZCruise(BRN_LONG userId, BRN_LONG channel, BRN_LONG cruise,
                                              BRN_CRUISE_RET* result);

// Record search.
BRN_API BRN_LONG BRN_STDCALL BRN_FindFile(BRN_LONG userId, BRN_LONG channel, BRN_DWORD fileType,
                                          BRN_TIME* start, BRN_TIME* end);
BRN_API BRN_LONG BRN_STDCALL BRN_FindNextFile(BRN_LONG findHandle, BRN_FINDDATA* data);
BRN_API BRN_BOOL BRN_STDCALL BRN_FindClose(BRN_LONG findHandle);

// Playback and download.
BRN_API BRN_LONG BRN_STDCALL BRN_PlayBackByName(BRN_LONG userId, const char* fileName,
                                                BRN_LONG window);
BRN_API BRN_LONG BRN_STDCALL BRN_PlayBackByTime(BRN_LONG userId, BRN_LONG channel, BRN_TIME* start,
                                                BRN_TIME* end, BRN_LONG window);
BRN_API BRN_LONG BRN_STDCALL BRN_GetFileByName(BRN_LONG userId, const char* fileName,
                                               const char* savedPath);
BRN_API BRN_BOOL BRN_STDCALL BRN_SetPlayDataCallBack(BRN_LONG playHandle,
                                                     BRN_PlayDataCallback callback, void* user);
BRN_API BRN_BOOL BRN_STDCALL BRN_PlayBackControlEx(BRN_LONG playHandle, BRN_DWORD code, void* in,
                                                   BRN_DWORD inLength, void* out,
                                                   BRN_DWORD* outLength);
BRN_API BRN_BOOL BRN_STDCALL BRN_PlayBackControl(BRN_LONG playHandle, BRN_DWORD code,
                                                 BRN_DWORD inValue, BRN_DWORD* outValue);
// 0..100 percent; -1 on error.
BRN_API int BRN_STDCALL BRN_GetDownloadPos(BRN_LONG downloadHandle);
BRN_API BRN_BOOL BRN_STDCALL BRN_StopPlayBack(BRN_LONG playHandle);
BRN_API BRN_BOOL BRN_STDCALL BRN_StopGetFile(BRN_LONG downloadHandle);

// Device configuration; command BRN_SET_TIMECFG sets the clock.
BRN_API BRN_BOOL BRN_STDCALL BRN_SetDeviceConfig(BRN_LONG userId, BRN_DWORD command,
                                                 BRN_LONG channel, void* buffer, BRN_DWORD size);
