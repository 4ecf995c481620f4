// cmnetsdk: the network SDK of Calmoth-type devices, bound by export ordinal only. This
// header gives what the library publishes: its ordinals, the type of the entry point
// behind each, its records and its callback types. No entry point is named here; a
// caller resolves each with GetProcAddress(module, MAKEINTRESOURCEA(ordinal)).
// Every entry point and callback is stdcall on the 32-bit target.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
// With stdcall the called function pops its arguments, so host and library must agree on it or the
// stack goes out of balance. On other targets the macro expands to nothing.
#define CMN_STDCALL __attribute__((stdcall))
#else
#define CMN_STDCALL
#endif

// Fixes the binary contract between a host and the library: scalars of fixed width, ordinal
// numbers, byte-packed records and the function pointer types of callbacks and entry points. A
// host casts the address found under an ordinal to the matching Fn type, and nothing checks that
// cast at run time. Login returns a handle that later calls take, and calls that open a stream,
// talk or search return a handle of their own for the matching stop call. Records cross the
// boundary as raw bytes, so static_asserts pin their sizes and many of their offsets.
typedef std::int32_t CMN_LONG;
// An int32 rather than a C++ bool, so its width is the same for host and library. Entry points
// return 1 for success and 0 for failure.
typedef std::int32_t CMN_BOOL;
// Stays 32 bits wide on 64-bit targets too, where unsigned long may have 64.
typedef std::uint32_t CMN_DWORD;
typedef std::uint16_t CMN_WORD;
typedef std::uint8_t CMN_BYTE;
// The entry points that take a window leave the argument unnamed and unused.
typedef void* CMN_HWND;

// The library's file name on this platform (beside the plug-ins in the run tree).
#define CMN_LIBRARY_NAME "libcmnetsdk.so"

namespace cmn {

// These numbers are the interface itself: changing one breaks hosts that resolve by it. The 16-bit
// base type matches the range of an export ordinal.
enum Ordinal : std::uint16_t {
  kInit = 1,
  kCleanup = 2,
  kLogin = 5,
  kLogout = 6,
  kSetMessageCallback = 7,
  kBeforeLogout = 9,
  kCloseLive = 12,
  kSetStreamCallback = 20,
  // Runs a whole search in one blocking call, so no search handle reaches the host.
  kFindFiles = 22,
  kPause = 24,
  kSeek = 25,
  // Closes playbacks and downloads alike, while live streams and talk have their own closing
  // ordinals.
  kStopPlay = 26,
  kDownload = 32,
  kKeyFrame = 63,
  kGetConfig = 72,
  kSetConfig = 73,
  kIoControl = 77,
  kMessage8472 = 79,
  kQueryState = 83,
  kAfterLogin = 85,
  kOpenLive = 88,
  // The value is kept per thread, so it must be read on the thread whose call failed.
  kLastError = 90,
  kPlayFile = 91,
  kPlayTime = 92,
  kStartTalk = 93,
  kSendTalk = 95,
  kStopTalk = 99,
  kPtz = 103,
  kTalkSetting = 120,
  kNetworkTiming = 133,
  kStartSearch = 213,
  kStopSearch = 214,
};

// Login errors (the error out-argument of kLogin).
enum LoginError : int {
  // Login stores the same number as the last error when the login itself fails, so 1 to 9 must
  // stay apart from the library's own codes, which start at 10.
  kErrPassword = 1,
  kErrNoUser = 2,
  // Also set outside login, when a stream's close gets no answer in time or a file search runs out
  // of its wait.
  kErrTimeout = 3,
  kErrLoggedIn = 4,
  kErrLocked = 5,
  kErrBlocked = 6,
  kErrBusy = 7,
  // The fallback: Login starts from it, and a good reply without a readable record is reported
  // this way.
  kErrOther = 8,
  // Also the error for Pause, Seek and SendTalk on a dead stream, and for a device search that
  // cannot start.
  kErrUnreachable = 9,
};

// Device messages (kSetMessageCallback).
enum Message : CMN_LONG {
  kMsgAlarmInput = 0x2101,
  kMsgMotion = 0x2102,
  kMsgVideoLoss = 0x2103,
  kMsgTampering = 0x2104,
  kMsgRecordState = 0x2105,
  kMsgDiskFull = 0x2106,
  kMsgDiskError = 0x2107,
  // In hexadecimal this is 0x2118, so it lies in the same 0x21xx range as the others without
  // following on from 0x2107.
  kMsgReportRequest = 8472,  // the device asks for a report: answer with kMessage8472
};

// Live stream kinds (kOpenLive): 0 main, 2..5 sub streams 1..3 and the mobile stream.
enum StreamKind : CMN_DWORD {
  kStreamMain = 0,
  // There is no kind 1 in this list. For the sub streams, kind minus 1 gives the number, as 3 - 1
  // = 2 for kStreamSub2.
  kStreamSub1 = 2,
  kStreamSub2 = 3,
  kStreamSub3 = 4,
  kStreamMobile = 5,
};

// Setting commands (kGetConfig / kSetConfig) and state kinds (kQueryState).
enum Setting : CMN_DWORD {
  kSettingSystemAttributes = 1,  // CmnSystemAttributes, read only
  kSettingNetwork = 2,           // CmnSettingsBlock, channel 0
  kSettingChannelTexts = 3,      // 32 x CmnTextEntry per channel
};
// Kept apart from Setting because the same number means different things to kQueryState and
// kGetConfig, and a state query has no channel argument.
enum StateKind : CMN_DWORD { kStateList = 9 };  // CmnStateList

// Talk settings (kTalkSetting).
enum TalkSetting : CMN_DWORD { kTalkEnable = 1, kTalkFormat = 2 };

// I/O kinds (kIoControl).
enum IoKind : CMN_DWORD { kIoAlarmOutput = 1, kIoAlarmInput = 2, kIoRelay = 3, kIoLight = 7 };

}  // namespace cmn

#pragma pack(push, 1)

// Six int32 fields of local time.
struct CmnTime {
  // The order is part of the layout: 6 x 4 bytes give the 24 asserted below.
  std::int32_t year, month, day, hour, minute, second;
};
static_assert(sizeof(CmnTime) == 24);

// Filled by kLogin (53 bytes).
struct CmnLoginRecord {
  // Login zeroes the record and copies at most 47 characters, so the text ends in a NUL even when
  // it was cut.
  char serialNumber[48];
  // The counts in this record stop at 255, the most a byte can hold; larger ones are reported as
  // 255.
  CMN_BYTE alarmInCount;   // 48
  CMN_BYTE alarmOutCount;  // 49
  CMN_BYTE diskCount;      // 50
  // Holds the low byte of the device's type code, unlike the counts, which are clamped.
  CMN_BYTE deviceType;     // 51
  // The sum of analog and IP channels.
  CMN_BYTE channelCount;   // 52
};
static_assert(sizeof(CmnLoginRecord) == 53);
// The size alone would not notice two byte fields that changed places, so offsets are pinned as
// well.
static_assert(offsetof(CmnLoginRecord, alarmInCount) == 48);
static_assert(offsetof(CmnLoginRecord, alarmOutCount) == 49);
static_assert(offsetof(CmnLoginRecord, deviceType) == 51);
static_assert(offsetof(CmnLoginRecord, channelCount) == 52);

// Setting kSettingSystemAttributes (212 bytes).
struct CmnSystemAttributes {
  CMN_BYTE reserved0[182];
  CMN_BYTE audioChannelCount;  // 182
  CMN_BYTE talkChannelCount;   // 183
  // The number in a reserved field's name is its byte offset: 182 + 2 = 184, and 28 more bytes
  // give 212.
  CMN_BYTE reserved184[28];
};
static_assert(sizeof(CmnSystemAttributes) == 212);
static_assert(offsetof(CmnSystemAttributes, audioChannelCount) == 182);
static_assert(offsetof(CmnSystemAttributes, talkChannelCount) == 183);

// kNetworkTiming: connect, receive and retry timings (twelve int32).
struct CmnNetworkTiming {
  // The values are told apart by position alone, and NetworkTiming traces them in this order.
  std::int32_t values[12];
};
static_assert(sizeof(CmnNetworkTiming) == 48);

// One recorded file (196 bytes).
struct CmnFileEntry {
  CMN_DWORD channel;       // 0
  char name[128];          // 4
  CMN_DWORD size;          // 132, kilobytes
  CmnTime start;           // 136
  CmnTime end;             // 160
  // This and the other two device values come from the search and are sent back with the name by
  // PlayFile and Download, so a host must keep them unchanged.
  CMN_DWORD deviceValue1;  // 184
  CMN_DWORD deviceValue2;  // 188
  CMN_BYTE recordKind;     // 192: 0..4
  CMN_BYTE reserved193;
  CMN_BYTE deviceValue3;  // 194
  CMN_BYTE reserved195;
};
static_assert(sizeof(CmnFileEntry) == 196);
static_assert(offsetof(CmnFileEntry, name) == 4);
static_assert(offsetof(CmnFileEntry, size) == 132);
static_assert(offsetof(CmnFileEntry, start) == 136);
static_assert(offsetof(CmnFileEntry, end) == 160);
static_assert(offsetof(CmnFileEntry, deviceValue1) == 184);
static_assert(offsetof(CmnFileEntry, deviceValue2) == 188);
static_assert(offsetof(CmnFileEntry, recordKind) == 192);
static_assert(offsetof(CmnFileEntry, deviceValue3) == 194);

// kTalkSetting kTalkFormat (76 bytes).
struct CmnTalkFormat {
  std::int32_t encoding;
  std::int32_t bitsPerSample;
  std::int32_t sampleRate;
  CMN_BYTE reserved12[64];
};
static_assert(sizeof(CmnTalkFormat) == 76);

// One device found by kStartSearch (272 bytes).
struct CmnDeviceRecord {
  std::int32_t version;
  char ipAddress[64];   // 4
  // Wider than the CMN_WORD port of kLogin, so a host has to narrow it before logging in.
  std::int32_t port;    // 68
  char deviceId[64];    // 72
  char name[64];        // 136
  char macAddress[40];  // 200
  char typeText[32];    // 240: "IPC", "NVR", "DVR", "HVR-1", ...
};
static_assert(sizeof(CmnDeviceRecord) == 272);
static_assert(offsetof(CmnDeviceRecord, ipAddress) == 4);
static_assert(offsetof(CmnDeviceRecord, port) == 68);
static_assert(offsetof(CmnDeviceRecord, macAddress) == 200);
static_assert(offsetof(CmnDeviceRecord, typeText) == 240);

// Setting kSettingNetwork, channel 0 (exactly 1,852 bytes).
struct CmnSettingsBlock {
  CMN_BYTE reserved0[22];
  CMN_WORD valueP;  // 22
  CMN_WORD valueQ;  // 24
  CMN_BYTE reserved26[6];
  char textA[16];  // 32
  char textB[16];  // 48
  char textC[16];  // 64
  CMN_BYTE reserved80[2];
  CMN_BYTE interface0Mode;  // 82
  CMN_BYTE reserved83;
  char textD[32];  // 84
  CMN_BYTE reserved116[58];
  CMN_BYTE interface1Mode;  // 174
  // Fills the block up to 175 + 1,677 = 1,852 bytes.
  CMN_BYTE reserved175[1677];
};
static_assert(sizeof(CmnSettingsBlock) == 1852);
static_assert(offsetof(CmnSettingsBlock, valueP) == 22);
static_assert(offsetof(CmnSettingsBlock, valueQ) == 24);
static_assert(offsetof(CmnSettingsBlock, textA) == 32);
static_assert(offsetof(CmnSettingsBlock, textB) == 48);
static_assert(offsetof(CmnSettingsBlock, textC) == 64);
static_assert(offsetof(CmnSettingsBlock, interface0Mode) == 82);
static_assert(offsetof(CmnSettingsBlock, textD) == 84);
static_assert(offsetof(CmnSettingsBlock, interface1Mode) == 174);

// Setting kSettingChannelTexts: 32 of these per channel (340 bytes each).
struct CmnTextEntry {
  std::int32_t index;
  // A character may take more than one byte in some ANSI code pages, so 336 is a limit in bytes,
  // not in characters.
  char text[336];  // 4, in the device's ANSI code page
};
static_assert(sizeof(CmnTextEntry) == 340);
// A buffer for one channel's full table needs 32 x 340 = 10,880 bytes.
inline constexpr int kCmnTextEntries = 32;

// State kind kStateList (4,932 bytes): a count and at most 64 entries.
struct CmnStateEntry {
  std::int32_t values[3];
  CMN_BYTE reserved12[64];
};
static_assert(sizeof(CmnStateEntry) == 76);
struct CmnStateList {
  // Tells how many of the 64 slots below are in use.
  std::int32_t count;
  CmnStateEntry entries[64];
  // Starts at 4 + 64 x 76 = 4,868. QueryState copies a block whole or not at all, so a buffer must
  // have room for this tail too.
  CMN_BYTE reserved4868[64];
};
static_assert(sizeof(CmnStateList) == 4932);
static_assert(offsetof(CmnStateList, entries) == 4);

#pragma pack(pop)

// ---- callbacks ---------------------------------------------------------------------------
typedef void(CMN_STDCALL* CmnDisconnectCallback)(CMN_LONG loginHandle, char* address, CMN_LONG port,
                                                 void* user);
typedef CMN_BOOL(CMN_STDCALL* CmnMessageCallback)(CMN_LONG command, CMN_LONG loginHandle,
                                                  char* buffer, CMN_DWORD length,
                                                  CMN_LONG reserved1, CMN_LONG reserved2,
                                                  void* user);
typedef int(CMN_STDCALL* CmnStreamDataCallback)(CMN_LONG streamHandle, CMN_DWORD dataType,
                                                CMN_BYTE* buffer, CMN_DWORD size, void* user);
typedef void(CMN_STDCALL* CmnPlayPosCallback)(CMN_LONG playHandle, CMN_DWORD total,
                                              CMN_DWORD position, void* user);
// Talk audio from the device, and the progress of kDownload: the host's own callbacks,
// handed through with its user value.
typedef void(CMN_STDCALL* CmnTalkDataCallback)(CMN_LONG talkHandle, char* data, CMN_DWORD size,
                                               CMN_BYTE audioFlag, void* user);
typedef void(CMN_STDCALL* CmnDownloadProgressCallback)(CMN_LONG handle, int total, int position,
                                                       void* user);
typedef void(CMN_STDCALL* CmnDeviceFoundCallback)(CmnDeviceRecord* device, void* user);

// ---- the entry point behind each ordinal --------------------------------------------------
namespace cmn {
using InitFn = CMN_LONG(CMN_STDCALL*)(CmnDisconnectCallback callback, void* user);
using CleanupFn = CMN_BOOL(CMN_STDCALL*)();
using LoginFn = CMN_LONG(CMN_STDCALL*)(const char* address, CMN_WORD port, const char* user,
                                       const char* password, CmnLoginRecord* device, int* error);
using LogoutFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login);
using SetMessageCallbackFn = CMN_BOOL(CMN_STDCALL*)(CmnMessageCallback callback, void* user);
using BeforeLogoutFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login);
using CloseLiveFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG stream);
using SetStreamCallbackFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG stream, CmnStreamDataCallback callback,
                                                   void* user);
using FindFilesFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_LONG channel, CMN_LONG recordType,
                                           CmnTime* start, CmnTime* end, char* text,
                                           CmnFileEntry* entries, int bufferSize, int* count,
                                           int waitMilliseconds, int reserved);
using PauseFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG play, CMN_BYTE pause);
using SeekFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG play, CMN_DWORD seconds, CMN_DWORD bytes);
using StopPlayFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG handle);
using DownloadFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG login, CmnFileEntry* entry, const char* fileName,
                                          CmnDownloadProgressCallback callback, void* user);
using KeyFrameFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_LONG channel, CMN_DWORD sub);
using GetConfigFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_DWORD command, CMN_LONG channel,
                                           void* buffer, CMN_DWORD size, CMN_DWORD* returned,
                                           CMN_DWORD waitMilliseconds);
using SetConfigFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_DWORD command, CMN_LONG channel,
                                           void* buffer, CMN_DWORD size,
                                           CMN_DWORD waitMilliseconds);
using IoControlFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_DWORD kind, void* buffer,
                                           int length);
using Message8472Fn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login);
using QueryStateFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_DWORD kind, void* buffer,
                                            CMN_DWORD size, CMN_DWORD* returned,
                                            CMN_DWORD waitMilliseconds);
using AfterLoginFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login);
using OpenLiveFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG login, CMN_LONG channel, CMN_HWND window,
                                          CMN_DWORD kind);
using LastErrorFn = CMN_DWORD(CMN_STDCALL*)();
using PlayFileFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG login, CmnFileEntry* entry, CMN_HWND window,
                                          CmnPlayPosCallback position, void* positionUser,
                                          CmnStreamDataCallback data, void* dataUser);
using PlayTimeFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG login, CMN_LONG channel, CmnTime* start,
                                          CmnTime* end, CMN_HWND window,
                                          CmnPlayPosCallback position, void* positionUser,
                                          CmnStreamDataCallback data, void* dataUser);
using StartTalkFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG login, CmnTalkDataCallback callback,
                                           void* user);
using SendTalkFn = CMN_LONG(CMN_STDCALL*)(CMN_LONG talk, char* buffer, CMN_DWORD length);
using StopTalkFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG talk);
using PtzFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_LONG channel, CMN_LONG command,
                                     CMN_LONG value1, CMN_LONG value2, CMN_LONG value3,
                                     CMN_BYTE stop);
using TalkSettingFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG login, CMN_DWORD setting, void* record);
using NetworkTimingFn = CMN_BOOL(CMN_STDCALL*)(CmnNetworkTiming* timing);
using StartSearchFn = CMN_LONG(CMN_STDCALL*)(CmnDeviceFoundCallback callback, void* user,
                                             int reserved);
using StopSearchFn = CMN_BOOL(CMN_STDCALL*)(CMN_LONG search);
}  // namespace cmn
