// The 28 exports, shared by both plug-ins: each fetches the adapter object and hands its
// arguments to the adapter method of the same role. No exception leaves an export.
#include <atomic>
#include <mutex>
#include <type_traits>

#include "callback_scope.h"
#include "connect.h"
#include "debug_print.h"
#include "qorv/exports.h"

using namespace qorv;

namespace {

// The one adapter object of this plug-in: null until an export first needs it, and null again
// after deleteConnect. Readers take no lock, so it is atomic; it is changed only with
// s_connectMutex held.
std::atomic<PluginAdapter*> s_connect{nullptr};
std::mutex s_connectMutex;  // serialises creation and deletion of s_connect

// Runs `body`; any exception becomes the export's failure value.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
  // The return stands inside the try, so a throw while the result is converted is caught as well.
  // guarded is noexcept: an exception that got past the catch would end the program instead of
  // reaching the host.
  try {
    return body();
  } catch (...) {
    // The cause is dropped here, so the host cannot tell an exception from an adapter that
    // returned the same value itself.
    return failure;
  }
}

}  // namespace

// Returns the shared adapter and builds it on first use by double-checked locking: once it exists,
// the acquire load is enough and the mutex is not touched. The object stays owned by s_connect, so
// callers must not delete it. If the constructor throws, s_connect stays null and the next call
// tries again.
PluginAdapter* getConnect() {
  PluginAdapter* connect = s_connect.load(std::memory_order_acquire);
  if (!connect) {
    std::lock_guard lock(s_connectMutex);
    // Looks again under the mutex: when two threads both saw null, the second to get the lock
    // finds the first one's object and builds no other. A relaxed load is enough because each
    // change of s_connect is made under this same mutex.
    connect = s_connect.load(std::memory_order_relaxed);
    if (!connect) {
      // The constructor runs with s_connectMutex held. The mutex is not recursive, so the
      // constructor must not call getConnect or deleteConnect.
      connect = new PluginAdapter();
      // Stored only once the constructor has finished. The release pairs with the acquire loads,
      // so a thread that sees the pointer also sees the finished object behind it.
      s_connect.store(connect, std::memory_order_release);
      // With kTraceConnect false no trace code is generated, but the branch is still checked by
      // the compiler, as this is no template: debugPrint and debugAddress must be declared for
      // either setting.
      if constexpr (kTraceConnect) debugPrint(" s_connect new %ld", debugAddress(connect));
    }
  }
  if constexpr (kTraceConnect) debugPrint(" s_connectreturn %ld", debugAddress(connect));
  return connect;
}

// Never builds an adapter, unlike getConnect: the result is null before the first use, while the
// constructor still runs, and from the start of a deletion on, so callers have to test it.
PluginAdapter* existingConnect() { return s_connect.load(std::memory_order_acquire); }

// Empties s_connect first and deletes second, both under the mutex. A getConnect arriving in
// between sees null, waits for the lock and builds a new adapter only when the old destructor has
// ended. A second call finds null and does nothing.
void deleteConnect() {
  std::lock_guard lock(s_connectMutex);
  PluginAdapter* connect = s_connect.exchange(nullptr, std::memory_order_acq_rel);
  if (!connect) return;
  // The destructor runs under the mutex too, so it must not call getConnect; existingConnect takes
  // no lock and gives it null.
  delete connect;
  if constexpr (kTraceConnect) debugPrint(" s_connect delete %ld", debugAddress(connect));
}

// The adapter is built by whichever export needs it first, not by this one in particular. The
// lambdas here and below capture by reference, which holds because guarded runs them before the
// export returns.
QORV_EXPORT bool QORV_CDECL Qorv_InitSDK(int adapterId) {
  return guarded(false, [&] { return getConnect()->InitSDK(adapterId); });
}

// Releases the adapter and then deletes it, as two separately guarded steps. The next export that
// needs an adapter starts over with a new object.
QORV_EXPORT void QORV_CDECL Qorv_UnInitSDK() {
  // From inside a callback the SDK thread that called us is still running in the adapter:
  // releasing it there would free that thread's frame or join the thread from itself.
  if (CallbackScope::active()) {
    // The export returns nothing, so this line is the only sign of the refusal; the adapter stays
    // in use as before.
    debugPrint("Qorv_UnInitSDK refused: called from inside a plug-in callback");
    return;
  }
  // getConnect builds an adapter when there is none, so a call without an earlier start still
  // releases and deletes one. The 0 only gives guarded a value to return.
  guarded(0, [] {
    releaseAdapter(*getConnect());
    return 0;
  });
  // Guarded on its own, so that an exception from the release does not skip the deletion.
  guarded(0, [] {
    deleteConnect();
    return 0;
  });
}

// The frame checks no arguments: null pointers and unknown handles go on as they come, and judging
// them is the adapter's part.
QORV_EXPORT Long QORV_CDECL Qorv_LoginDevice(const char* address, int port, const char* user,
                                             const char* password, LoginDeviceInfo* info,
                                             int* error, int p2p) {
  // Long is named because a plain 0 would make Result an int and squeeze the returned handle
  // through it. Exports that return a handle use 0 as their failure value.
  return guarded<Long>(0, [&] {
    return getConnect()->LoginDevice(address, port, user, password, info, error, p2p);
  });
}

QORV_EXPORT int QORV_CDECL Qorv_Logout(Long loginHandle) {
  return guarded(0, [&] { return getConnect()->Logout(loginHandle); });
}

QORV_EXPORT Long QORV_CDECL Qorv_StartRealPlay(Long loginHandle, int channel, int streamType,
                                               WindowHandle window, StreamDataCallback callback,
                                               UserValue user, int* error) {
  // When an exception is caught, the frame writes nothing to error, so it holds whatever the
  // adapter had put there by then.
  return guarded<Long>(0, [&] {
    return getConnect()->StartRealPlay(loginHandle, channel, streamType, window, callback, user,
                                       error);
  });
}

QORV_EXPORT int QORV_CDECL Qorv_StopRealPlay(Long liveHandle, int second, int third) {
  return guarded(0, [&] { return getConnect()->StopRealPlay(liveHandle, second, third); });
}

// Calmoth's adapter keeps callback and user in a route after this call returns, so whatever user
// refers to must last as long as the device's audio may arrive.
QORV_EXPORT Long QORV_CDECL Qorv_StartTalk(Long loginHandle, TalkFormat* format,
                                           TalkDataCallback callback, UserValue user) {
  return guarded<Long>(0,
                       [&] { return getConnect()->StartTalk(loginHandle, format, callback, user); });
}

QORV_EXPORT bool QORV_CDECL Qorv_StopTalk(Long talkHandle, int second) {
  return guarded(false, [&] { return getConnect()->StopTalk(talkHandle, second); });
}

QORV_EXPORT int QORV_CDECL Qorv_SendTalkData(Long talkHandle, const char* data, int size) {
  return guarded(0, [&] { return getConnect()->SendTalkData(talkHandle, data, size); });
}

// Names such as fourth and sixth give only the place of an argument. Neighbours of the same type
// can be swapped without a compile error, and the type checks at the end of the file would not
// notice, so keep the order equal to the adapter's.
QORV_EXPORT bool QORV_CDECL Qorv_GetDevConfig(Long loginHandle, int command, int channel,
                                              int fourth, void* record, int sixth, int seventh,
                                              bool eighth) {
  return guarded(false, [&] {
    return getConnect()->GetDevConfig(loginHandle, command, channel, fourth, record, sixth,
                                      seventh, eighth);
  });
}

QORV_EXPORT bool QORV_CDECL Qorv_SetDevConfig(Long loginHandle, int command, int channel,
                                              void* record, int option, bool sixth) {
  return guarded(false, [&] {
    return getConnect()->SetDevConfig(loginHandle, command, channel, record, option, sixth);
  });
}

QORV_EXPORT bool QORV_CDECL Qorv_MakeKeyFrame(Long loginHandle, int channel, int streamType) {
  return guarded(false,
                 [&] { return getConnect()->MakeKeyFrame(loginHandle, channel, streamType); });
}

// Calmoth's adapter returns false for a null param and does not read cruises, sixth or seventh.
// When it sends a command twice, the result is that of the last send.
QORV_EXPORT bool QORV_CDECL Qorv_SendPtzCtrl(Long loginHandle, int channel, int code,
                                             PtzParam* param, PtzCruiseRoute* cruises, int sixth,
                                             bool seventh) {
  return guarded(false, [&] {
    return getConnect()->SendPtzCtrl(loginHandle, channel, code, param, cruises, sixth, seventh);
  });
}

QORV_EXPORT int QORV_CDECL Qorv_QueryRecrodFile(const RecordQueryCondition* condition,
                                                RecordSearchCallback callback, UserValue user) {
  // The failure value is -1 because 0 means that the search was accepted. Calmoth's adapter also
  // returns -1 itself, for a null condition or while another search runs, and in those cases the
  // callback is not called.
  return guarded(-1, [&] { return getConnect()->QueryRecrodFile(condition, callback, user); });
}

QORV_EXPORT Long QORV_CDECL Qorv_PlaybackByRecordFile(Long loginHandle, int second,
                                                      const RecordFileInfo* file,
                                                      ProgressCallback progress,
                                                      StreamDataCallback data, UserValue user) {
  return guarded<Long>(0, [&] {
    return getConnect()->PlaybackByRecordFile(loginHandle, second, file, progress, data, user);
  });
}

QORV_EXPORT Long QORV_CDECL Qorv_DownLoadByRecordFile(Long loginHandle, int channel,
                                                      const RecordFileInfo* file,
                                                      const char* targetPath,
                                                      ProgressCallback progress, UserValue user) {
  return guarded<Long>(0, [&] {
    return getConnect()->DownLoadByRecordFile(loginHandle, channel, file, targetPath, progress,
                                              user);
  });
}

QORV_EXPORT Long QORV_CDECL Qorv_PlaybackByTime(Long loginHandle, int channel, Time32 start,
                                                Time32 end, ProgressCallback progress,
                                                StreamDataCallback data, UserValue user,
                                                int eighth, int ninth) {
  return guarded<Long>(0, [&] {
    return getConnect()->PlaybackByTime(loginHandle, channel, start, end, progress, data, user,
                                        eighth, ninth);
  });
}

QORV_EXPORT bool QORV_CDECL Qorv_PlaybackControl(Long playHandle, int a, int b) {
  return guarded(false, [&] { return getConnect()->PlaybackControl(playHandle, a, b); });
}

QORV_EXPORT bool QORV_CDECL Qorv_PausePlayback(Long playHandle, int second, int third,
                                               Flag8 pause) {
  return guarded(false,
                 [&] { return getConnect()->PausePlayback(playHandle, second, third, pause); });
}

QORV_EXPORT bool QORV_CDECL Qorv_StopPlayback(Long playHandle, int second, int third) {
  return guarded(false, [&] { return getConnect()->StopPlayback(playHandle, second, third); });
}

// Among the exports only Qorv_UnInitSDK tests CallbackScope. A stop made inside a callback goes
// through to the adapter, which has to refuse by itself whatever would wait for its own thread.
QORV_EXPORT bool QORV_CDECL Qorv_StopDownLoad(Long downloadHandle, int second, int third) {
  return guarded(false,
                 [&] { return getConnect()->StopDownLoad(downloadHandle, second, third); });
}

// Both seconds and bytes are handed on; the frame does not choose between them.
QORV_EXPORT bool QORV_CDECL Qorv_SeekPlayBack(Long playHandle, int seconds, int bytes, int fourth,
                                              int fifth) {
  return guarded(false, [&] {
    return getConnect()->SeekPlayBack(playHandle, seconds, bytes, fourth, fifth);
  });
}

QORV_EXPORT bool QORV_CDECL Qorv_SearchDevice(DevSearchInfo* devices, int* count,
                                              int waitMilliseconds) {
  return guarded(false,
                 [&] { return getConnect()->SearchDevice(devices, count, waitMilliseconds); });
}

// There is no return value, so an exception from the adapter is dropped and the host does not
// learn that the callback was not set.
QORV_EXPORT void QORV_CDECL Qorv_SetMessageCallback(int type, void* callback, UserValue user) {
  guarded(0, [&] {
    getConnect()->SetMessageCallback(type, callback, user);
    return 0;
  });
}

QORV_EXPORT bool QORV_CDECL Qorv_SynDeviceTime(Long loginHandle) {
  return guarded(false, [&] { return getConnect()->SynDeviceTime(loginHandle); });
}

QORV_EXPORT bool QORV_CDECL Qorv_IoControl(Long loginHandle, int selector, void* buffer,
                                           int length) {
  return guarded(false,
                 [&] { return getConnect()->IoControl(loginHandle, selector, buffer, length); });
}

// Placeholders of the interface: they never touch the adapter object.
QORV_EXPORT bool QORV_CDECL QORV_InitP2PServerAddress() { return false; }
// The parameters are unnamed because they are not read; nothing here can throw, so no guarded is
// needed.
QORV_EXPORT bool QORV_CDECL QORV_MouseClick(Long, void*) { return false; }

// Each definition above has exactly the type a host resolves it as.
static_assert(std::is_same_v<decltype(&Qorv_InitSDK), Qorv_InitSDK_fn>);
// A changed parameter or return type stops the build here rather than failing in a host that calls
// through the old type. A new export needs its own line.
static_assert(std::is_same_v<decltype(&Qorv_UnInitSDK), Qorv_UnInitSDK_fn>);
static_assert(std::is_same_v<decltype(&Qorv_LoginDevice), Qorv_LoginDevice_fn>);
static_assert(std::is_same_v<decltype(&Qorv_Logout), Qorv_Logout_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StartRealPlay), Qorv_StartRealPlay_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StopRealPlay), Qorv_StopRealPlay_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StartTalk), Qorv_StartTalk_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StopTalk), Qorv_StopTalk_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SendTalkData), Qorv_SendTalkData_fn>);
static_assert(std::is_same_v<decltype(&Qorv_GetDevConfig), Qorv_GetDevConfig_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SetDevConfig), Qorv_SetDevConfig_fn>);
static_assert(std::is_same_v<decltype(&Qorv_MakeKeyFrame), Qorv_MakeKeyFrame_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SendPtzCtrl), Qorv_SendPtzCtrl_fn>);
static_assert(std::is_same_v<decltype(&Qorv_QueryRecrodFile), Qorv_QueryRecrodFile_fn>);
static_assert(std::is_same_v<decltype(&Qorv_PlaybackByRecordFile), Qorv_PlaybackByRecordFile_fn>);
static_assert(std::is_same_v<decltype(&Qorv_DownLoadByRecordFile), Qorv_DownLoadByRecordFile_fn>);
static_assert(std::is_same_v<decltype(&Qorv_PlaybackByTime), Qorv_PlaybackByTime_fn>);
static_assert(std::is_same_v<decltype(&Qorv_PlaybackControl), Qorv_PlaybackControl_fn>);
static_assert(std::is_same_v<decltype(&Qorv_PausePlayback), Qorv_PausePlayback_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StopPlayback), Qorv_StopPlayback_fn>);
static_assert(std::is_same_v<decltype(&Qorv_StopDownLoad), Qorv_StopDownLoad_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SeekPlayBack), Qorv_SeekPlayBack_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SearchDevice), Qorv_SearchDevice_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SetMessageCallback), Qorv_SetMessageCallback_fn>);
static_assert(std::is_same_v<decltype(&Qorv_SynDeviceTime), Qorv_SynDeviceTime_fn>);
static_assert(std::is_same_v<decltype(&Qorv_IoControl), Qorv_IoControl_fn>);
static_assert(std::is_same_v<decltype(&QORV_InitP2PServerAddress), QORV_InitP2PServerAddress_fn>);
static_assert(std::is_same_v<decltype(&QORV_MouseClick), QORV_MouseClick_fn>);
