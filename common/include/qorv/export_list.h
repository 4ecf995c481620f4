// The 28 exported functions, described once. Everything that spells an export (the
// declarations, the host's function-pointer types and resolve table, the export frame, the
// adapters' methods, the Windows module-definition files, the static checks) is made from
// this list.
//
// QORV_EXPORT_LIST(X) calls X once per export, in ordinal order:
//
//   X(ordinal, ret, name, member, (params), (args), failure, frame, symbol)
//
//   ordinal  its ordinal in the Windows export table (1, 2, ...: its place in the list)
//   ret      return type
//   name     the exported function's name
//   member   the short name: the host's PluginApi slot and the adapter method behind it
//   params   the parameter list, each parameter named
//   args     the same names, to forward the call
//   failure  what the export returns when the adapter throws (void(): nothing)
//   frame    how the export frame defines it:
//              FORWARD      calls the adapter's method `member`
//              OWN          a body of the frame's own (frame::member)
//              PLACEHOLDER  returns `failure` without touching the adapter
//   symbol   the name a host resolves:
//              PLAIN        `name` itself
//              DECORATED    QORV_DECORATED_NAME_<name> (linked on ELF as
//                           QORV_LINK_NAME_<name>, renamed after linking; see abi.h)
//
// Only macros: the types are those of plugin_interface.h, spelled with qorv:: so that the
// list expands anywhere. This header includes nothing and may be included more than once.
#pragma once

// clang-format off
#define QORV_EXPORT_LIST(X)                                                                 \
  /* Starts the plug-in; adapterId is the host's number for it (4 Brivane, 3 Calmoth).   */ \
  X(1, bool, Qorv_InitSDK, InitSDK, (int adapterId), (adapterId),                           \
    false, FORWARD, PLAIN)                                                                  \
  /* Releases the plug-in and everything it still holds; refused inside a callback.      */ \
  X(2, void, Qorv_UnInitSDK, UnInitSDK, (), (),                                             \
    void(), OWN, PLAIN)                                                                     \
  /* Logs in to a device (directly, or through the P2P proxy when p2p is set, address    */ \
  /* then being a device ID); fills info, writes a HostError to error; the login handle, */ \
  /* 0 on failure.                                                                       */ \
  X(3, qorv::Long, Qorv_LoginDevice, LoginDevice,                                           \
    (const char* address, int port, const char* user, const char* password,                 \
     qorv::LoginDeviceInfo* info, int* error, int p2p),                                     \
    (address, port, user, password, info, error, p2p),                                      \
    0, FORWARD, PLAIN)                                                                      \
  /* Logs out a login handle.                                                            */ \
  X(4, int, Qorv_Logout, Logout, (qorv::Long loginHandle), (loginHandle),                   \
    0, FORWARD, PLAIN)                                                                      \
  /* Starts a channel's live view (a StreamType); blocks go to callback with user; the   */ \
  /* live handle, 0 on failure with a HostError in error.                                */ \
  X(5, qorv::Long, Qorv_StartRealPlay, StartRealPlay,                                       \
    (qorv::Long loginHandle, int channel, int streamType, qorv::WindowHandle window,        \
     qorv::StreamDataCallback callback, qorv::UserValue user, int* error),                  \
    (loginHandle, channel, streamType, window, callback, user, error),                      \
    0, FORWARD, PLAIN)                                                                      \
  /* Stops a live view.                                                                  */ \
  X(6, int, Qorv_StopRealPlay, StopRealPlay,                                                \
    (qorv::Long liveHandle, int second, int third), (liveHandle, second, third),            \
    0, FORWARD, PLAIN)                                                                      \
  /* Starts voice talk in format; the device's audio goes to callback; the talk handle.  */ \
  X(7, qorv::Long, Qorv_StartTalk, StartTalk,                                               \
    (qorv::Long loginHandle, qorv::TalkFormat* format, qorv::TalkDataCallback callback,     \
     qorv::UserValue user),                                                                 \
    (loginHandle, format, callback, user),                                                  \
    0, FORWARD, PLAIN)                                                                      \
  /* Stops voice talk.                                                                   */ \
  X(8, bool, Qorv_StopTalk, StopTalk, (qorv::Long talkHandle, int second),                  \
    (talkHandle, second), false, FORWARD, PLAIN)                                            \
  /* Sends size bytes of the host's audio to the device.                                 */ \
  X(9, int, Qorv_SendTalkData, SendTalkData,                                                \
    (qorv::Long talkHandle, const char* data, int size), (talkHandle, data, size),          \
    0, FORWARD, PLAIN)                                                                      \
  /* Reads the setting record of command (a ConfigCommand) for channel into record.      */ \
  X(10, bool, Qorv_GetDevConfig, GetDevConfig,                                              \
    (qorv::Long loginHandle, int command, int channel, int fourth, void* record, int sixth, \
     int seventh, bool eighth),                                                             \
    (loginHandle, command, channel, fourth, record, sixth, seventh, eighth),                \
    false, FORWARD, PLAIN)                                                                  \
  /* Writes the setting record of command for channel.                                   */ \
  X(11, bool, Qorv_SetDevConfig, SetDevConfig,                                              \
    (qorv::Long loginHandle, int command, int channel, void* record, int option,            \
     bool sixth),                                                                           \
    (loginHandle, command, channel, record, option, sixth),                                 \
    false, FORWARD, PLAIN)                                                                  \
  /* Asks the device for a key frame on a channel's stream.                              */ \
  X(12, bool, Qorv_MakeKeyFrame, MakeKeyFrame,                                              \
    (qorv::Long loginHandle, int channel, int streamType), (loginHandle, channel, streamType),\
    false, FORWARD, PLAIN)                                                                  \
  /* One PTZ command (code) on a channel; cruises is filled by the cruise list query.    */ \
  X(13, bool, Qorv_SendPtzCtrl, SendPtzCtrl,                                                \
    (qorv::Long loginHandle, int channel, int code, qorv::PtzParam* param,                  \
     qorv::PtzCruiseRoute* cruises, int sixth, bool seventh),                               \
    (loginHandle, channel, code, param, cruises, sixth, seventh),                           \
    false, FORWARD, PLAIN)                                                                  \
  /* Searches recordings; the entries go to callback on a thread of the plug-in's.       */ \
  X(14, int, Qorv_QueryRecrodFile, QueryRecrodFile,                                         \
    (const qorv::RecordQueryCondition* condition, qorv::RecordSearchCallback callback,      \
     qorv::UserValue user),                                                                 \
    (condition, callback, user),                                                            \
    -1, FORWARD, PLAIN)                                                                     \
  /* Plays a recording found by the search; the play handle.                             */ \
  X(15, qorv::Long, Qorv_PlaybackByRecordFile, PlaybackByRecordFile,                        \
    (qorv::Long loginHandle, int second, const qorv::RecordFileInfo* file,                  \
     qorv::ProgressCallback progress, qorv::StreamDataCallback data, qorv::UserValue user), \
    (loginHandle, second, file, progress, data, user),                                      \
    0, FORWARD, PLAIN)                                                                      \
  /* Downloads a recording to targetPath, reporting progress; the download handle.       */ \
  X(16, qorv::Long, Qorv_DownLoadByRecordFile, DownLoadByRecordFile,                        \
    (qorv::Long loginHandle, int channel, const qorv::RecordFileInfo* file,                 \
     const char* targetPath, qorv::ProgressCallback progress, qorv::UserValue user),        \
    (loginHandle, channel, file, targetPath, progress, user),                               \
    0, FORWARD, PLAIN)                                                                      \
  /* Plays a channel's recordings between start and end; the play handle.                */ \
  X(17, qorv::Long, Qorv_PlaybackByTime, PlaybackByTime,                                    \
    (qorv::Long loginHandle, int channel, qorv::Time32 start, qorv::Time32 end,             \
     qorv::ProgressCallback progress, qorv::StreamDataCallback data, qorv::UserValue user,  \
     int eighth, int ninth),                                                                \
    (loginHandle, channel, start, end, progress, data, user, eighth, ninth),                \
    0, FORWARD, PLAIN)                                                                      \
  /* Changes a playback's speed: a * 10 + b is the host's speed level.                    */ \
  X(18, bool, Qorv_PlaybackControl, PlaybackControl, (qorv::Long playHandle, int a, int b), \
    (playHandle, a, b), false, FORWARD, PLAIN)                                              \
  /* Pauses (pause nonzero) or resumes a playback.                                       */ \
  X(19, bool, Qorv_PausePlayback, PausePlayback,                                            \
    (qorv::Long playHandle, int second, int third, qorv::Flag8 pause),                      \
    (playHandle, second, third, pause), false, FORWARD, PLAIN)                              \
  /* Stops a playback.                                                                   */ \
  X(20, bool, Qorv_StopPlayback, StopPlayback, (qorv::Long playHandle, int second, int third),\
    (playHandle, second, third), false, FORWARD, PLAIN)                                     \
  /* Stops a download and closes its file.                                               */ \
  X(21, bool, Qorv_StopDownLoad, StopDownLoad,                                              \
    (qorv::Long downloadHandle, int second, int third), (downloadHandle, second, third),    \
    false, FORWARD, PLAIN)                                                                  \
  /* Moves a playback to a time (seconds) or a byte offset (bytes).                      */ \
  X(22, bool, Qorv_SeekPlayBack, SeekPlayBack,                                              \
    (qorv::Long playHandle, int seconds, int bytes, int fourth, int fifth),                 \
    (playHandle, seconds, bytes, fourth, fifth), false, FORWARD, PLAIN)                     \
  /* Discovers devices for up to waitMilliseconds into devices; the number found in count.*/ \
  X(23, bool, Qorv_SearchDevice, SearchDevice,                                              \
    (qorv::DevSearchInfo* devices, int* count, int waitMilliseconds),                       \
    (devices, count, waitMilliseconds), false, FORWARD, PLAIN)                              \
  /* Sets (or clears, null) the host's callback of type (a NotificationType).            */ \
  X(24, void, Qorv_SetMessageCallback, SetMessageCallback,                                  \
    (int type, void* callback, qorv::UserValue user), (type, callback, user),               \
    void(), FORWARD, PLAIN)                                                                 \
  /* Sets the device's clock to this machine's.                                          */ \
  X(25, bool, Qorv_SynDeviceTime, SynDeviceTime, (qorv::Long loginHandle), (loginHandle),   \
    false, FORWARD, PLAIN)                                                                  \
  /* An I/O operation named by selector, its data in buffer (length bytes).              */ \
  X(26, bool, Qorv_IoControl, IoControl,                                                    \
    (qorv::Long loginHandle, int selector, void* buffer, int length),                       \
    (loginHandle, selector, buffer, length), false, FORWARD, PLAIN)                         \
  /* A placeholder of the interface: always false.                                       */ \
  X(27, bool, QORV_InitP2PServerAddress, InitP2PServerAddress, (), (),                      \
    false, PLACEHOLDER, PLAIN)                                                              \
  /* A placeholder of the interface: always false. Exported only under the decorated     */ \
  /* name of `bool QORV_MouseClick(long, void*)`, cdecl.                                 */ \
  X(28, bool, QORV_MouseClick, MouseClick, (qorv::Long first, void* second),                \
    (first, second), false, PLACEHOLDER, DECORATED)
// clang-format on

// The names of a DECORATED export (abi.h holds the strings).
#define QORV_DECORATED_NAME_QORV_MouseClick QORV_MOUSECLICK_DECORATED_NAME
#define QORV_LINK_NAME_QORV_MouseClick QORV_MOUSECLICK_LINK_NAME

// The name a host resolves, as a string literal.
#define QORV_EXPORT_LOOKUP_NAME(name, symbol) QORV_EXPORT_LOOKUP_NAME_##symbol(name)
#define QORV_EXPORT_LOOKUP_NAME_PLAIN(name) #name
#define QORV_EXPORT_LOOKUP_NAME_DECORATED(name) QORV_DECORATED_NAME_##name
