// The scripted cmnetsdk (see fake_cmnetsdk.h).
#include "fake_cmnetsdk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <windows.h>

#include "qorv_win32_ext.h"

using fakecmn::Call;
using fakecmn::State;

namespace {

// Plays the cmnetsdk from a shared State: a test fills in the answers, the adapter calls the
// functions, and each call is logged with its ordinal and the arguments worth checking. Callbacks
// that the adapter passes in are mostly kept in the State for the test to fire later; only the
// device search calls back by itself. Access goes through the State's mutex, so calls may come
// from several threads. The adapter reaches the functions by ordinal through the table at the end,
// the test reaches the State through FakeCmn_State() and FakeCmn_Reset().
State* g_state = new State();  // lives as long as the process: callbacks may come late

// Adds one entry to the call log with the arguments widened to 64 bits, in the order given. The
// caller must already hold the mutex: it is not recursive, so locking here would deadlock. Calls
// that carry text build their entry by hand, because this takes only numbers.
template <class... A>
void record(int ordinal, A... args) {
  g_state->calls.push_back(Call{ordinal, {static_cast<std::int64_t>(args)...}, {}});
}

using Lock = std::lock_guard<std::mutex>;

CMN_LONG CMN_STDCALL Init(CmnDisconnectCallback callback, void* user) {
  Lock lock(g_state->mutex);
  record(cmn::kInit);
  // Stored whatever the scripted result is. FakeCmn_Reset() leaves it in place, since the adapter
  // may register it only once.
  g_state->disconnect = callback;
  g_state->disconnectUser = user;
  return g_state->initResult;
}
CMN_BOOL CMN_STDCALL Cleanup() {
  Lock lock(g_state->mutex);
  record(cmn::kCleanup);
  return 1;
}
CMN_LONG CMN_STDCALL Login(const char* address, CMN_WORD port, const char* user,
                           const char* password, CmnLoginRecord* device, int* error) {
  Lock lock(g_state->mutex);
  // The three strings share the text field with bars between them, so a login to "cam" as "u" with
  // "p" is logged as cam|u|p. None of them may be null. The port is the only number logged.
  g_state->calls.push_back(
      Call{cmn::kLogin, {port}, std::string(address) + "|" + user + "|" + password});
  // The record is filled even when the login is scripted to fail.
  std::memcpy(device, &g_state->loginRecord, sizeof(*device));
  // Handle 0 means failure. On success `error` is not touched, so the caller keeps what it had
  // there.
  if (g_state->loginHandle == 0) *error = g_state->loginError;
  return g_state->loginHandle;
}
CMN_BOOL CMN_STDCALL Logout(CMN_LONG login) {
  Lock lock(g_state->mutex);
  record(cmn::kLogout, login);
  return 1;
}
CMN_BOOL CMN_STDCALL SetMessageCallback(CmnMessageCallback callback, void* user) {
  Lock lock(g_state->mutex);
  record(cmn::kSetMessageCallback);
  // One callback serves all logins; a later registration replaces the earlier one.
  g_state->message = callback;
  g_state->messageUser = user;
  return 1;
}
CMN_BOOL CMN_STDCALL BeforeLogout(CMN_LONG login) {
  Lock lock(g_state->mutex);
  record(cmn::kBeforeLogout, login);
  return 1;
}
CMN_BOOL CMN_STDCALL CloseLive(CMN_LONG stream) {
  Lock lock(g_state->mutex);
  record(cmn::kCloseLive, stream);
  // The stream's entry stays in the map after closing, so a test can still play a late block into
  // it.
  return g_state->closeLiveOk;
}
CMN_BOOL CMN_STDCALL SetStreamCallback(CMN_LONG stream, CmnStreamDataCallback callback,
                                       void* user) {
  Lock lock(g_state->mutex);
  // Only whether a callback was given is logged, as 1 or 0, since a pointer value would be of no
  // use to a test.
  record(cmn::kSetStreamCallback, stream, callback ? 1 : 0);
  // A refused registration leaves an earlier callback for this stream in place.
  if (!g_state->setStreamCallbackOk) return 0;
  // A cleared callback is only recorded: the test may still play a late block through
  // the one registered before, as a block already under way would arrive.
  if (callback) g_state->streams[stream] = {callback, user};
  return 1;
}
// Locks twice, once to log the call and once to answer it, and sleeps in between without the
// mutex. Other calls and the test itself can go on during a slow search, and the answer is
// whatever the State holds after the delay.
CMN_BOOL CMN_STDCALL FindFiles(CMN_LONG login, CMN_LONG channel, CMN_LONG recordType,
                               CmnTime* start, CmnTime* end, char*, CmnFileEntry* entries,
                               int bufferSize, int* count, int waitMs, int reserved) {
  int delay = 0;
  {
    Lock lock(g_state->mutex);
    record(cmn::kFindFiles, login, channel, recordType, start->year, end->year, bufferSize, waitMs,
           reserved);
    delay = g_state->findDelayMs;
  }
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  Lock lock(g_state->mutex);
  if (!g_state->findOk) return 0;
  // `bufferSize` counts bytes, so this is the number of whole entries that fit. With room for 3
  // and 5 scripted files, 3 are copied; the reported count is scripted separately and does not
  // follow from that.
  const std::size_t room = static_cast<std::size_t>(bufferSize) / sizeof(CmnFileEntry);
  const std::size_t n = std::min(room, g_state->findFiles.size());
  std::copy_n(g_state->findFiles.begin(), n, entries);
  *count = g_state->findCount;
  return 1;
}
CMN_BOOL CMN_STDCALL Pause(CMN_LONG play, CMN_BYTE pause) {
  Lock lock(g_state->mutex);
  record(cmn::kPause, play, pause);
  return 1;
}
CMN_BOOL CMN_STDCALL Seek(CMN_LONG play, CMN_DWORD seconds, CMN_DWORD bytes) {
  Lock lock(g_state->mutex);
  record(cmn::kSeek, play, seconds, bytes);
  return 1;
}
CMN_BOOL CMN_STDCALL StopPlay(CMN_LONG handle) {
  Lock lock(g_state->mutex);
  record(cmn::kStopPlay, handle);
  return g_state->stopPlayOk;
}
CMN_LONG CMN_STDCALL Download(CMN_LONG login, CmnFileEntry* entry, const char* fileName,
                              CmnDownloadProgressCallback callback, void* user) {
  Lock lock(g_state->mutex);
  // The target file name goes into the text field and must not be null.
  g_state->calls.push_back(Call{cmn::kDownload, {login}, fileName});
  // Copied, because the entry belongs to the caller and need not live beyond this call.
  g_state->lastEntry = *entry;
  // There is one slot only: a second download replaces the callback of the first. It is filled
  // even when the result is scripted as a failure.
  g_state->downloadCallback = callback;
  g_state->downloadUser = user;
  return g_state->downloadResult;
}
CMN_BOOL CMN_STDCALL KeyFrame(CMN_LONG login, CMN_LONG channel, CMN_DWORD sub) {
  Lock lock(g_state->mutex);
  record(cmn::kKeyFrame, login, channel, sub);
  return 1;
}
CMN_BOOL CMN_STDCALL GetConfig(CMN_LONG login, CMN_DWORD command, CMN_LONG channel, void* buffer,
                               CMN_DWORD size, CMN_DWORD* returned, CMN_DWORD waitMs) {
  Lock lock(g_state->mutex);
  record(cmn::kGetConfig, login, command, channel, size, waitMs);
  // The system attributes have answers of their own, so a test can let this query succeed and
  // another setting fail, or the reverse. All other commands share one scripted block.
  if (command == cmn::kSettingSystemAttributes) {
    if (!g_state->attributesOk) return 0;
    // Copies no more than the caller's buffer holds, while the returned size is always that of the
    // full record.
    std::memcpy(buffer, &g_state->attributes,
                std::min<std::size_t>(size, sizeof(CmnSystemAttributes)));
    *returned = sizeof(CmnSystemAttributes);
    return 1;
  }
  if (!g_state->getConfigOk) return 0;
  // Bytes of the buffer beyond the scripted block stay as they were. The returned size is scripted
  // on its own, so a test can make it differ from what was copied.
  std::memcpy(buffer, g_state->configBlock.data(),
              std::min<std::size_t>(size, g_state->configBlock.size()));
  *returned = g_state->configReturned;
  return 1;
}
CMN_BOOL CMN_STDCALL SetConfig(CMN_LONG login, CMN_DWORD command, CMN_LONG channel, void* buffer,
                               CMN_DWORD size, CMN_DWORD waitMs) {
  Lock lock(g_state->mutex);
  record(cmn::kSetConfig, login, command, channel, size, waitMs);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Kept even when the call is scripted to fail, so a test can see what the adapter tried to
  // write.
  g_state->written.assign(bytes, bytes + size);
  return g_state->setConfigOk;
}
CMN_BOOL CMN_STDCALL IoControl(CMN_LONG login, CMN_DWORD kind, void*, int length) {
  Lock lock(g_state->mutex);
  // The contents of the buffer are not logged, only its length.
  record(cmn::kIoControl, login, kind, length);
  return g_state->ioOk;
}
CMN_BOOL CMN_STDCALL Message8472(CMN_LONG login) {
  Lock lock(g_state->mutex);
  record(cmn::kMessage8472, login);
  return 1;
}
CMN_BOOL CMN_STDCALL QueryState(CMN_LONG login, CMN_DWORD kind, void* buffer, CMN_DWORD size,
                                CMN_DWORD* returned, CMN_DWORD waitMs) {
  Lock lock(g_state->mutex);
  record(cmn::kQueryState, login, kind, size, waitMs);
  if (!g_state->queryStateOk) return 0;
  // Cut to the caller's buffer in the same way as the attributes above.
  std::memcpy(buffer, &g_state->stateList, std::min<std::size_t>(size, sizeof(CmnStateList)));
  *returned = sizeof(CmnStateList);
  return 1;
}
CMN_BOOL CMN_STDCALL AfterLogin(CMN_LONG login) {
  Lock lock(g_state->mutex);
  record(cmn::kAfterLogin, login);
  return 1;
}
CMN_LONG CMN_STDCALL OpenLive(CMN_LONG login, CMN_LONG channel, CMN_HWND, CMN_DWORD kind) {
  Lock lock(g_state->mutex);
  // The window is left out of the log.
  record(cmn::kOpenLive, login, channel, kind);
  return g_state->openLiveResult;
}
CMN_DWORD CMN_STDCALL LastError() {
  Lock lock(g_state->mutex);
  // Asking for the error is a logged call too, so a test that compares the whole log has to expect
  // it.
  record(cmn::kLastError);
  return 0;
}
CMN_LONG CMN_STDCALL PlayFile(CMN_LONG login, CmnFileEntry* entry, CMN_HWND window,
                              CmnPlayPosCallback position, void*, CmnStreamDataCallback data,
                              void* dataUser) {
  Lock lock(g_state->mutex);
  // Window and position callback are logged only as present or absent.
  record(cmn::kPlayFile, login, window ? 1 : 0, position ? 1 : 0);
  g_state->lastEntry = *entry;
  // Playback and live streams share one map by handle, so the test plays data through either in
  // the same way. Result 0 stands for a failed start and registers nothing.
  if (g_state->playResult != 0) g_state->streams[g_state->playResult] = {data, dataUser};
  return g_state->playResult;
}
CMN_LONG CMN_STDCALL PlayTime(CMN_LONG login, CMN_LONG channel, CmnTime* start, CmnTime* end,
                              CMN_HWND, CmnPlayPosCallback, void*, CmnStreamDataCallback data,
                              void* dataUser) {
  Lock lock(g_state->mutex);
  // Of the two times only the hours are logged. The result comes from the same scripted value as
  // for PlayFile().
  record(cmn::kPlayTime, login, channel, start->hour, end->hour);
  if (g_state->playResult != 0) g_state->streams[g_state->playResult] = {data, dataUser};
  return g_state->playResult;
}
CMN_LONG CMN_STDCALL StartTalk(CMN_LONG login, CmnTalkDataCallback callback, void* user) {
  Lock lock(g_state->mutex);
  record(cmn::kStartTalk, login);
  // A single slot, filled even if the handle returned is 0.
  g_state->talkCallback = callback;
  g_state->talkUser = user;
  return g_state->talkHandle;
}
CMN_LONG CMN_STDCALL SendTalk(CMN_LONG talk, char*, CMN_DWORD length) {
  Lock lock(g_state->mutex);
  record(cmn::kSendTalk, talk, length);
  // The answer is set apart from the length on purpose: 320 bytes give 1320, so a test can tell
  // whether the adapter passes on this result or its own length.
  return static_cast<CMN_LONG>(length) + 1000;
}
CMN_BOOL CMN_STDCALL StopTalk(CMN_LONG talk) {
  Lock lock(g_state->mutex);
  record(cmn::kStopTalk, talk);
  return 1;
}
CMN_BOOL CMN_STDCALL Ptz(CMN_LONG login, CMN_LONG channel, CMN_LONG command, CMN_LONG value1,
                         CMN_LONG value2, CMN_LONG value3, CMN_BYTE stop) {
  Lock lock(g_state->mutex);
  record(cmn::kPtz, login, channel, command, value1, value2, value3, stop);
  return g_state->ptzOk;
}
// The parameter `record` hides the logging function of the same name, which is why the calls below
// are written with ::.
CMN_BOOL CMN_STDCALL TalkSetting(CMN_LONG login, CMN_DWORD setting, void* record) {
  Lock lock(g_state->mutex);
  // A format request is logged with its three format values and has its own answer. Other
  // settings, and a format request without a record, are logged with the setting alone and take
  // the other answer.
  if (setting == cmn::kTalkFormat && record) {
    const auto* f = static_cast<const CmnTalkFormat*>(record);
    ::record(cmn::kTalkSetting, login, setting, f->encoding, f->bitsPerSample, f->sampleRate);
    return g_state->talkFormatOk;
  }
  ::record(cmn::kTalkSetting, login, setting);
  return g_state->talkEnableOk;
}
CMN_BOOL CMN_STDCALL NetworkTiming(CmnNetworkTiming* timing) {
  Lock lock(g_state->mutex);
  record(cmn::kNetworkTiming);
  // A copy, so the test can look at the values after the caller's structure is gone.
  g_state->timing = *timing;
  return 1;
}
// Reports the scripted devices from inside the call, before the caller knows the search handle.
// The mutex is released first, because a callback that called back into this library would
// otherwise deadlock.
CMN_LONG CMN_STDCALL StartSearch(CmnDeviceFoundCallback callback, void* user, int reserved) {
  std::vector<CmnDeviceRecord> devices;
  CMN_LONG handle;
  {
    Lock lock(g_state->mutex);
    record(cmn::kStartSearch, reserved);
    // Copied under the lock, so a reset or a change by the test cannot disturb the loop below.
    // Each pointer handed out leads into this local copy and is valid only until the function
    // returns.
    devices = g_state->devices;
    handle = g_state->searchHandle;
  }
  for (CmnDeviceRecord& d : devices) callback(&d, user);
  return handle;
}
CMN_BOOL CMN_STDCALL StopSearch(CMN_LONG search) {
  Lock lock(g_state->mutex);
  record(cmn::kStopSearch, search);
  return 1;
}

// The casts discard the signatures, so the compiler does not check an entry against what the
// caller expects. A new function needs a line here, as its name is local to this file and cannot
// be found otherwise.
const QorvOrdinalExport kOrdinals[] = {
    {cmn::kInit, reinterpret_cast<void*>(&Init)},
    {cmn::kCleanup, reinterpret_cast<void*>(&Cleanup)},
    {cmn::kLogin, reinterpret_cast<void*>(&Login)},
    {cmn::kLogout, reinterpret_cast<void*>(&Logout)},
    {cmn::kSetMessageCallback, reinterpret_cast<void*>(&SetMessageCallback)},
    {cmn::kBeforeLogout, reinterpret_cast<void*>(&BeforeLogout)},
    {cmn::kCloseLive, reinterpret_cast<void*>(&CloseLive)},
    {cmn::kSetStreamCallback, reinterpret_cast<void*>(&SetStreamCallback)},
    {cmn::kFindFiles, reinterpret_cast<void*>(&FindFiles)},
    {cmn::kPause, reinterpret_cast<void*>(&Pause)},
    {cmn::kSeek, reinterpret_cast<void*>(&Seek)},
    {cmn::kStopPlay, reinterpret_cast<void*>(&StopPlay)},
    {cmn::kDownload, reinterpret_cast<void*>(&Download)},
    {cmn::kKeyFrame, reinterpret_cast<void*>(&KeyFrame)},
    {cmn::kGetConfig, reinterpret_cast<void*>(&GetConfig)},
    {cmn::kSetConfig, reinterpret_cast<void*>(&SetConfig)},
    {cmn::kIoControl, reinterpret_cast<void*>(&IoControl)},
    {cmn::kMessage8472, reinterpret_cast<void*>(&Message8472)},
    {cmn::kQueryState, reinterpret_cast<void*>(&QueryState)},
    {cmn::kAfterLogin, reinterpret_cast<void*>(&AfterLogin)},
    {cmn::kOpenLive, reinterpret_cast<void*>(&OpenLive)},
    {cmn::kLastError, reinterpret_cast<void*>(&LastError)},
    {cmn::kPlayFile, reinterpret_cast<void*>(&PlayFile)},
    {cmn::kPlayTime, reinterpret_cast<void*>(&PlayTime)},
    {cmn::kStartTalk, reinterpret_cast<void*>(&StartTalk)},
    {cmn::kSendTalk, reinterpret_cast<void*>(&SendTalk)},
    {cmn::kStopTalk, reinterpret_cast<void*>(&StopTalk)},
    {cmn::kPtz, reinterpret_cast<void*>(&Ptz)},
    {cmn::kTalkSetting, reinterpret_cast<void*>(&TalkSetting)},
    {cmn::kNetworkTiming, reinterpret_cast<void*>(&NetworkTiming)},
    {cmn::kStartSearch, reinterpret_cast<void*>(&StartSearch)},
    {cmn::kStopSearch, reinterpret_cast<void*>(&StopSearch)},
};

}  // namespace

// Stands after the table because it refers to it by name.
QORV_DEFINE_ORDINAL_TABLE(kOrdinals)

extern "C" __attribute__((visibility("default"))) State* FakeCmn_State() { return g_state; }

// Brings the State back to its starting answers in place, so a pointer from FakeCmn_State() stays
// valid from test to test. The last file entry, the network timing and the download and talk
// callbacks also keep their values.
extern "C" __attribute__((visibility("default"))) void FakeCmn_Reset() {
  // The answers, the log and the streams; the message and disconnect callbacks the
  // adapter registered stay.
  Lock lock(g_state->mutex);
  // Supplies the default contents of the larger records. The whole State cannot be assigned from
  // it, because the mutex is held here and the registered callbacks must survive. A new answer
  // field therefore needs its own line below, or its value carries over into the next test.
  State fresh;
  g_state->calls.clear();
  g_state->streams.clear();
  g_state->initResult = 1;
  // Handles and results go back to 0, so logins, streams, playback and downloads fail until a test
  // scripts a handle, while the yes-or-no answers go back to success.
  g_state->loginHandle = 0;
  g_state->loginError = 0;
  g_state->loginRecord = fresh.loginRecord;
  g_state->attributesOk = true;
  g_state->attributes = fresh.attributes;
  g_state->openLiveResult = 0;
  g_state->setStreamCallbackOk = true;
  g_state->closeLiveOk = true;
  g_state->ptzOk = true;
  g_state->findOk = true;
  g_state->findCount = 0;
  // The list and the reported count are separate values and must both be reset.
  g_state->findFiles.clear();
  g_state->findDelayMs = 0;
  g_state->playResult = 0;
  g_state->stopPlayOk = true;
  g_state->downloadResult = 0;
  g_state->searchHandle = 0;
  g_state->devices.clear();
  g_state->getConfigOk = true;
  g_state->configBlock.clear();
  g_state->configReturned = 0;
  g_state->setConfigOk = true;
  g_state->written.clear();
  g_state->queryStateOk = true;
  g_state->stateList = fresh.stateList;
  g_state->ioOk = true;
  g_state->talkFormatOk = true;
  g_state->talkEnableOk = true;
  g_state->talkHandle = 0;
}
