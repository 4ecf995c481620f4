// Declarations of the 28 exported functions, as each plug-in defines them. Hosts use the
// function-pointer types of plugin_interface.h and resolve these by name.
#pragma once

#include "qorv/plugin_interface.h"

// Gives the plug-in's entry points C linkage, so each is found by its plain name, and on 32-bit
// x86 the cdecl convention. A login handle from Qorv_LoginDevice is the key to most other calls;
// starting live view, talk, playback or download yields a second handle, which the matching stop
// or control call takes. Data and progress come back through callbacks that carry the host's user
// value. Parameter lists must stay in step with the function-pointer types, because C linkage
// leaves no type information in the symbol for a linker to compare.
#define QORV_EXPORT QORV_API

QORV_EXPORT bool QORV_CDECL Qorv_InitSDK(int adapterId);
QORV_EXPORT void QORV_CDECL Qorv_UnInitSDK();
QORV_EXPORT qorv::Long QORV_CDECL Qorv_LoginDevice(const char* address, int port, const char* user,
                                                   const char* password,
                                                   qorv::LoginDeviceInfo* info, int* error,
                                                   int p2p);
QORV_EXPORT int QORV_CDECL Qorv_Logout(qorv::Long loginHandle);
// streamType takes StreamType values: the first sub stream is 2, since 0 and 1 both denote the
// main stream.
QORV_EXPORT qorv::Long QORV_CDECL Qorv_StartRealPlay(qorv::Long loginHandle, int channel,
                                                     int streamType, qorv::WindowHandle window,
                                                     qorv::StreamDataCallback callback,
                                                     qorv::UserValue user, int* error);
// The unnamed parameters still occupy argument slots, so dropping or reordering them would break
// the call for hosts built against the matching pointer type.
QORV_EXPORT int QORV_CDECL Qorv_StopRealPlay(qorv::Long liveHandle, int, int);
QORV_EXPORT qorv::Long QORV_CDECL Qorv_StartTalk(qorv::Long loginHandle, qorv::TalkFormat* format,
                                                 qorv::TalkDataCallback callback,
                                                 qorv::UserValue user);
QORV_EXPORT bool QORV_CDECL Qorv_StopTalk(qorv::Long talkHandle, int);
QORV_EXPORT int QORV_CDECL Qorv_SendTalkData(qorv::Long talkHandle, const char* data, int size);
// The command decides what record points to: 4224 bytes for kConfigTexts, 1092 for
// kConfigStateList, 8448 for kConfigSettings. The void pointer hides a mismatch from the compiler.
QORV_EXPORT bool QORV_CDECL Qorv_GetDevConfig(qorv::Long loginHandle, int command, int channel,
                                              int, void* record, int, int, bool);
QORV_EXPORT bool QORV_CDECL Qorv_SetDevConfig(qorv::Long loginHandle, int command, int channel,
                                              void* record, int option, bool);
QORV_EXPORT bool QORV_CDECL Qorv_MakeKeyFrame(qorv::Long loginHandle, int channel, int streamType);
QORV_EXPORT bool QORV_CDECL Qorv_SendPtzCtrl(qorv::Long loginHandle, int channel, int code,
                                             qorv::PtzParam* param,
                                             qorv::PtzCruiseRoute* cruises, int, bool);
// The login handle travels inside the condition, at offset 8. The spelling of the name is part of
// the interface, as kExportNames holds the same string.
QORV_EXPORT int QORV_CDECL Qorv_QueryRecrodFile(const qorv::RecordQueryCondition* condition,
                                                qorv::RecordSearchCallback callback,
                                                qorv::UserValue user);
// Pass a search result entry on unaltered: it can carry opaque device values that go back to the
// device.
QORV_EXPORT qorv::Long QORV_CDECL Qorv_PlaybackByRecordFile(qorv::Long loginHandle, int,
                                                            const qorv::RecordFileInfo* file,
                                                            qorv::ProgressCallback progress,
                                                            qorv::StreamDataCallback data,
                                                            qorv::UserValue user);
QORV_EXPORT qorv::Long QORV_CDECL Qorv_DownLoadByRecordFile(qorv::Long loginHandle, int channel,
                                                            const qorv::RecordFileInfo* file,
                                                            const char* targetPath,
                                                            qorv::ProgressCallback progress,
                                                            qorv::UserValue user);
QORV_EXPORT qorv::Long QORV_CDECL Qorv_PlaybackByTime(qorv::Long loginHandle, int channel,
                                                      qorv::Time32 start, qorv::Time32 end,
                                                      qorv::ProgressCallback progress,
                                                      qorv::StreamDataCallback data,
                                                      qorv::UserValue user, int, int);
QORV_EXPORT bool QORV_CDECL Qorv_PlaybackControl(qorv::Long playHandle, int a, int b);
QORV_EXPORT bool QORV_CDECL Qorv_PausePlayback(qorv::Long playHandle, int, int,
                                              qorv::Flag8 pause);
QORV_EXPORT bool QORV_CDECL Qorv_StopPlayback(qorv::Long playHandle, int, int);
QORV_EXPORT bool QORV_CDECL Qorv_StopDownLoad(qorv::Long downloadHandle, int, int);
QORV_EXPORT bool QORV_CDECL Qorv_SeekPlayBack(qorv::Long playHandle, int seconds, int bytes, int,
                                              int);
QORV_EXPORT bool QORV_CDECL Qorv_SearchDevice(qorv::DevSearchInfo* devices, int* count,
                                              int waitMilliseconds);
// The type selects the callback's real signature: 0 means MessageCallback, 3 means
// DisconnectCallback. The compiler cannot check the cast from void*, and on the 32-bit target a
// callback that pops the wrong number of argument bytes corrupts the stack.
QORV_EXPORT void QORV_CDECL Qorv_SetMessageCallback(int type, void* callback,
                                                    qorv::UserValue user);
QORV_EXPORT bool QORV_CDECL Qorv_SynDeviceTime(qorv::Long loginHandle);
QORV_EXPORT bool QORV_CDECL Qorv_IoControl(qorv::Long loginHandle, int selector, void* buffer,
                                           int length);
QORV_EXPORT bool QORV_CDECL QORV_InitP2PServerAddress();
// Exported under the decorated name a host resolves (see abi.h).
#if defined(_WIN32)
QORV_EXPORT bool QORV_CDECL QORV_MouseClick(qorv::Long, void*);
#else
// The assembler label has to sit on a declaration seen before the definition, as GCC rejects it on
// the definition itself. Both names are 28 characters long, so the later rename can overwrite the
// string in place.
QORV_EXPORT bool QORV_CDECL QORV_MouseClick(qorv::Long, void*) __asm__(QORV_MOUSECLICK_LINK_NAME);
#endif
