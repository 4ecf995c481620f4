// cmnetsdk's entry points, published by ordinal only (the table at the end): argument
// checks, handle lookups, one wire request each, and the library's results and errors.
// Their names here are this file's own; callers know only the numbers.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qorv_win32_ext.h"
#include "runtime.h"
#include "tables.h"

namespace qorv::cmn {

namespace {

// Turns calls on numbered ordinals into requests to a device, and reports each outcome as a return
// value plus an error code kept per thread. Typically an entry point creates a Call for the trace,
// resolves its handle through the current runtime to a session or stream, checks its arguments,
// sends a request and leaves through done, fail or ok. Init has to come first, because without a
// runtime the handle lookups fail, and Login supplies the handle that streams are opened from. The
// runtime, the trace and the handle counter are shared by all threads; the last error is not.
thread_local CMN_DWORD t_lastError = ::cmn::testing::kNoError;

sdk_client::CurrentRuntime<Runtime> g_runtime;
sdk_client::TraceLog<::cmn::testing::TraceEntry> g_trace;

// Starts at 1 because 0 is what the opening calls return on failure.
std::atomic<CMN_LONG> g_nextHandle{1};

// Read anew at each StartSearch, so a changed value takes effect without reloading the library.
constexpr const char* kDiscoveryPortEnv = "QORV_CMNETSDK_DISCOVERY_PORT";
constexpr std::uint16_t kDefaultDiscoveryPort = 37021;

using ::cmn::testing::kErrBufferTooSmall;
using ::cmn::testing::kErrFile;
using ::cmn::testing::kErrInvalidHandle;
using ::cmn::testing::kErrParameter;
using ::cmn::testing::kErrUnsupported;
using ::cmn::testing::kNoError;

// Records the call when the entry point returns; the result is what it returned.
class Call {
 public:
  // Stores just the pointer to the name, so the text must outlive the object; callers pass string
  // literals.
  Call(int ordinal, const char* name, std::string detail = {})
      : ordinal_(ordinal), name_(name), detail_(std::move(detail)) {}
  // Ends the call without touching the last error, for use when a helper such as sessionOf has
  // already set it. The detail text is moved out, so a Call can be ended once.
  template <class T>
  T done(T result) {
    traceCall(ordinal_, name_, std::move(detail_), static_cast<std::int64_t>(result));
    return result;
  }
  template <class T>
  T fail(CMN_DWORD error, T result) {
    // Has to come before done, because the trace entry copies the thread's last error. The other
    // way round, it would show the error of the previous call.
    setLastError(error);
    return done(result);
  }
  template <class T>
  T ok(T result) {
    // Success clears the error as well: after a refused Seek and a good Pause, LastError gives 0.
    setLastError(kNoError);
    return done(result);
  }

 private:
  int ordinal_;
  const char* name_;
  std::string detail_;
};

std::string num(std::int64_t v) { return std::to_string(v); }

std::uint16_t discoveryPort() {
  if (const char* env = std::getenv(kDiscoveryPortEnv)) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && port > 0 && port <= 65535)
      return static_cast<std::uint16_t>(port);
  }
  return kDefaultDiscoveryPort;
}

std::optional<wire::DateTime> toDateTime(const CmnTime* t) { return sdk_client::dateTimeOf(t); }
CmnTime fromDateTime(const wire::DateTime& d) { return sdk_client::sdkTime<CmnTime>(d); }
using sdk_client::timeText;

// Clamps rather than truncates: 256 becomes 255, where a plain cast would give 0.
CMN_BYTE byteOf(std::uint32_t v) { return static_cast<CMN_BYTE>(v > 255 ? 255 : v); }

// The file an entry names: its name area (NUL-terminated, or all 128 bytes) and the
// device's references.
wire::FileName fileOf(const CmnFileEntry& e) {
  wire::FileName f;
  // strnlen stops at the end of the array, where strlen would run on past a name that fills it.
  f.name.assign(e.name, strnlen(e.name, sizeof e.name));
  // The same three references FindFiles wrote into the entry, in the same order.
  f.refs = {e.deviceValue1, e.deviceValue2, e.deviceValue3};
  return f;
}

// The runtime and the session of a login handle; nothing (error set) when either is missing.
std::shared_ptr<Session> sessionOf(CMN_LONG login, std::shared_ptr<Runtime>* runtime = nullptr) {
  auto rt = currentRuntime();
  // currentRuntime has already set kErrNotInitialised, so callers can end with done and keep that
  // error.
  if (!rt) return nullptr;
  auto session = rt->session(login);
  if (!session) {
    // A handle that never existed and one already logged out get the same error.
    setLastError(kErrInvalidHandle);
    return nullptr;
  }
  // Handed over once the session is found, so the caller's pointer stays unset on failure. Callers
  // that create streams need it.
  if (runtime) *runtime = std::move(rt);
  return session;
}

// One request of a logged-in device that answers with nothing but its status.
template <wire::Op O>
CMN_BOOL simpleRequest(Call& call, const std::shared_ptr<Session>& session,
                       const wire::RequestOf<O>& body, std::chrono::milliseconds deadline = {}) {
  const auto reply = session->request<O>(body, deadline);
  if (!reply.ok()) return call.fail(errorOf(reply), CMN_BOOL{0});
  return call.ok(CMN_BOOL{1});
}

// Opens `stream` (its handle already allocated) at the device; a refusal frees it.
template <wire::Op Open>
CMN_LONG openStream(Call& call, Runtime& rt, const std::shared_ptr<Stream>& stream,
                    const wire::RequestOf<Open>& body) {
  const auto reply =
      stream->session->request<Open>(body, {}, stream->session->attachOnAnswer(stream));
  if (!reply.ok()) {
    stream->end();
    rt.takeStream(stream->handle);
    return call.fail(errorOf(reply), CMN_LONG{0});
  }
  if constexpr (std::is_same_v<wire::ResponseOf<Open>, wire::PlayOpened>) {
    if (const auto opened = wire::decodeResponse<Open>(reply.payload)) {
      stream->setSize(opened->size);
      stream->setDuration(wire::toCivilSeconds(opened->stop) - wire::toCivilSeconds(opened->start));
      // Playbacks and downloads run from the moment they are opened.
      const auto started = stream->session->request<wire::Op::playControl>(
          wire::PlayControl{opened->stream, wire::PlayAction::start, 0});
      if (!started.ok()) {
        const wire::StreamRef ref{opened->stream};
        if (stream->kind == Stream::Kind::download)
          stream->session->request<wire::Op::downloadClose>(ref);
        else
          stream->session->request<wire::Op::playClose>(ref);
        stream->end();
        rt.takeStream(stream->handle);
        return call.fail(errorOf(started), CMN_LONG{0});
      }
    }
  }
  return call.ok(stream->handle);
}

// Stops a stream at the device, then here. A device that refuses keeps it running.
template <wire::Op Close>
CMN_BOOL stopStream(Call& call, Runtime& rt, const std::shared_ptr<Stream>& stream) {
  if (!stream->dead && stream->wireId != 0) {
    const auto reply = stream->session->request<Close>(wire::StreamRef{stream->wireId});
    if (reply.transport == sdk_client::Transport::ok && reply.status != wire::kStatusOk)
      return call.fail(reply.status, CMN_BOOL{0});
    if (reply.transport == sdk_client::Transport::timeout)
      return call.fail(::cmn::kErrTimeout, CMN_BOOL{0});
  }
  stream->end();
  rt.takeStream(stream->handle);
  return call.ok(CMN_BOOL{1});
}

// A stream of one of `kinds`; nothing (error set) otherwise.
std::shared_ptr<Stream> streamOf(CMN_LONG handle, std::initializer_list<Stream::Kind> kinds,
                                 std::shared_ptr<Runtime>* runtime = nullptr) {
  auto rt = currentRuntime();
  if (!rt) return nullptr;
  auto stream = rt->stream(handle);
  // A handle of the wrong kind counts as unknown: CloseLive on a playback handle gives
  // kErrInvalidHandle and leaves the playback running.
  if (!stream || std::find(kinds.begin(), kinds.end(), stream->kind) == kinds.end()) {
    setLastError(kErrInvalidHandle);
    return nullptr;
  }
  if (runtime) *runtime = std::move(rt);
  return stream;
}

// Copies a device block into the caller's buffer: all of it, or as many whole items as
// fit for a table of items. The bytes copied, or nothing when not even one item fits.
std::optional<CMN_DWORD> copyBlock(const std::vector<std::uint8_t>& block, std::size_t itemSize,
                                   void* buffer, CMN_DWORD size) {
  std::size_t n = block.size();
  if (size < block.size()) {
    // Item size 0 marks a block that is of use only as a whole, so a short buffer is refused
    // rather than partly filled.
    if (itemSize == 0 || size < itemSize) return std::nullopt;
    // Rounds down to whole items: with items of 340 bytes, a buffer of 1,000 gets 2 of them, 680
    // bytes. The block is larger than the buffer here, so the copy cannot run past its end.
    n = size / itemSize * itemSize;
  }
  // An empty block counts as success with 0 bytes. The copy is skipped because data() may be null
  // then.
  if (n) std::memcpy(buffer, block.data(), n);
  return static_cast<CMN_DWORD>(n);
}

// The last error of a reply that failed, or that came without the record it should carry.
CMN_DWORD failureOf(const sdk_client::Reply& reply) {
  return reply.ok() ? CMN_DWORD{::cmn::kErrOther} : errorOf(reply);
}

std::chrono::milliseconds waitOf(CMN_DWORD ms) { return std::chrono::milliseconds(ms); }

// ---- library --------------------------------------------------------------------------------

CMN_LONG CMN_STDCALL Init(CmnDisconnectCallback callback, void* user) {
  Call call(::cmn::kInit, "init", callback ? "disconnect callback set" : "no disconnect callback");
  // A further Init works on the runtime that already exists, and its callback and user value
  // replace the earlier ones.
  g_runtime.getOrCreate()->setDisconnect(callback, user);
  return call.ok(CMN_LONG{1});
}

CMN_BOOL CMN_STDCALL Cleanup() {
  Call call(::cmn::kCleanup, "cleanup");
  // The outcomes get different errors, so a host can tell a missing Init (10) from a refusal (12).
  switch (g_runtime.release()) {
    case decltype(g_runtime)::Release::notInitialised:
      return call.fail(::cmn::testing::kErrNotInitialised, CMN_BOOL{0});
    case decltype(g_runtime)::Release::refused: return call.fail(kErrParameter, CMN_BOOL{0});
    case decltype(g_runtime)::Release::done: break;
  }
  return call.ok(CMN_BOOL{1});
}

// The callback is registered with the runtime and not with a login, so this needs Init but may
// come before Login.
CMN_BOOL CMN_STDCALL SetMessageCallback(CmnMessageCallback callback, void* user) {
  Call call(::cmn::kSetMessageCallback, "message callback", callback ? "set" : "cleared");
  auto rt = currentRuntime();
  // The error is already set by currentRuntime, so done is used in place of fail. The same holds
  // after a failed sessionOf or streamOf.
  if (!rt) return call.done(CMN_BOOL{0});
  rt->setMessage(callback, user);
  return call.ok(CMN_BOOL{1});
}

CMN_BOOL CMN_STDCALL NetworkTiming(CmnNetworkTiming* timing) {
  // The trace text is built before any check, so refused calls are recorded too.
  std::string detail = "null";
  if (timing) {
    detail.clear();
    // The first value gets no comma because detail is still empty then.
    for (const std::int32_t v : timing->values) detail += (detail.empty() ? "" : ",") + num(v);
  }
  Call call(::cmn::kNetworkTiming, "network timing", detail);
  auto rt = currentRuntime();
  if (!rt) return call.done(CMN_BOOL{0});
  if (!timing) return call.fail(kErrParameter, CMN_BOOL{0});
  rt->setTiming(*timing);
  return call.ok(CMN_BOOL{1});
}

// Neither traced nor cleared, so reading the error does not change it and it can be read again.
CMN_DWORD CMN_STDCALL LastError() { return lastError(); }

// ---- login ----------------------------------------------------------------------------------

CMN_LONG CMN_STDCALL Login(const char* address, CMN_WORD port, const char* user,
                           const char* password, CmnLoginRecord* device, int* error) {
  Call call(::cmn::kLogin, "login",
            std::string(address ? address : "null") + ":" + num(port) +
                " user=" + (user ? user : "null"));
  const auto failWith = [&](int loginError, CMN_DWORD last) {
    if (error) *error = loginError;
    return call.fail(last, CMN_LONG{0});
  };
  auto rt = currentRuntime();
  if (!rt) return failWith(::cmn::kErrOther, ::cmn::testing::kErrNotInitialised);
  if (!address || !user || !password) return failWith(::cmn::kErrOther, kErrParameter);
  auto session = std::make_shared<Session>(*rt, address, port, user, password);
  int loginError = ::cmn::kErrOther;
  const auto info = session->login(loginError);
  if (!info) {
    session->stopCallbacks();
    return failWith(loginError, static_cast<CMN_DWORD>(loginError));
  }
  const CMN_LONG handle = rt->addSession(session);
  if (device) {
    std::memset(device, 0, sizeof *device);
    std::memcpy(device->serialNumber, info->serial.data(),
                std::min(info->serial.size(), sizeof device->serialNumber - 1));
    device->alarmInCount = byteOf(info->alarmInCount);
    device->alarmOutCount = byteOf(info->alarmOutCount);
    device->diskCount = byteOf(info->diskCount);
    device->deviceType = static_cast<CMN_BYTE>(info->typeCode);  // the record has one byte for it
    device->channelCount = byteOf(std::uint32_t(info->analogCount) + info->ipCount);
  }
  return call.ok(handle);
}

CMN_BOOL CMN_STDCALL AfterLogin(CMN_LONG login) {
  // From here on the device's messages reach the message callback.
  Call call(::cmn::kAfterLogin, "after login", num(login));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  // Set before the request goes out, so the session already accepts alarms when the first message
  // can arrive.
  session->setAlarms(true);
  return simpleRequest<wire::Op::alarmSubscribe>(call, session, {});
}

CMN_BOOL CMN_STDCALL BeforeLogout(CMN_LONG login) {
  Call call(::cmn::kBeforeLogout, "before logout", num(login));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  // Switched off before the device is asked, so this holds even when the request fails.
  session->setAlarms(false);
  return simpleRequest<wire::Op::alarmUnsubscribe>(call, session, {});
}

CMN_BOOL CMN_STDCALL Logout(CMN_LONG login) {
  Call call(::cmn::kLogout, "logout", num(login));
  auto rt = currentRuntime();
  if (!rt) return call.done(CMN_BOOL{0});
  // Takes the session out of the runtime rather than just finding it, so a second Logout with the
  // same handle gets kErrInvalidHandle.
  auto session = rt->takeSession(login);
  if (!session) return call.fail(kErrInvalidHandle, CMN_BOOL{0});
  // The device's answer is not passed on: the handle is already gone, and the call returns 1
  // either way.
  session->logout();
  session->stopCallbacks();
  return call.ok(CMN_BOOL{1});
}

CMN_BOOL CMN_STDCALL Message8472(CMN_LONG login) {
  Call call(::cmn::kMessage8472, "report answer", num(login));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  return simpleRequest<wire::Op::reportAnswer>(call, session, {});
}

// ---- live view ------------------------------------------------------------------------------

CMN_LONG CMN_STDCALL OpenLive(CMN_LONG login, CMN_LONG channel, CMN_HWND, CMN_DWORD kind) {
  Call call(::cmn::kOpenLive, "open live",
            num(login) + " channel=" + num(channel) + " kind=" + num(kind));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(login, &rt);
  if (!session) return call.done(CMN_LONG{0});
  const auto substream = lookup(kLiveKinds, kind);
  if (!substream) return call.fail(kErrUnsupported, CMN_LONG{0});
  if (channel < 0) return call.fail(kErrParameter, CMN_LONG{0});
  auto stream = rt->newStream(Stream::Kind::live, session);
  return openStream<wire::Op::liveOpen>(
      call, *rt, stream,
      wire::ChannelStream{static_cast<std::uint32_t>(channel), *substream,
                          static_cast<std::uint8_t>(kind)});
}

CMN_BOOL CMN_STDCALL SetStreamCallback(CMN_LONG handle, CmnStreamDataCallback callback,
                                       void* user) {
  Call call(::cmn::kSetStreamCallback, "stream callback",
            num(handle) + (callback ? " set" : " cleared"));
  auto stream = streamOf(handle, {Stream::Kind::live, Stream::Kind::play});
  if (!stream) return call.done(CMN_BOOL{0});
  stream->replaceData(callback, user);
  return call.ok(CMN_BOOL{1});
}

CMN_BOOL CMN_STDCALL CloseLive(CMN_LONG handle) {
  Call call(::cmn::kCloseLive, "close live", num(handle));
  std::shared_ptr<Runtime> rt;
  auto stream = streamOf(handle, {Stream::Kind::live}, &rt);
  if (!stream) return call.done(CMN_BOOL{0});
  return stopStream<wire::Op::liveClose>(call, *rt, stream);
}

CMN_BOOL CMN_STDCALL KeyFrame(CMN_LONG login, CMN_LONG channel, CMN_DWORD sub) {
  Call call(::cmn::kKeyFrame, "key frame",
            num(login) + " channel=" + num(channel) + " sub=" + num(sub));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  if (channel < 0 || sub > 1) return call.fail(kErrParameter, CMN_BOOL{0});
  return simpleRequest<wire::Op::keyFrame>(
      call, session,
      wire::ChannelStream{static_cast<std::uint32_t>(channel), static_cast<std::uint8_t>(sub),
                          static_cast<std::uint8_t>(sub)});
}

// ---- PTZ and I/O ----------------------------------------------------------------------------

CMN_BOOL CMN_STDCALL Ptz(CMN_LONG login, CMN_LONG channel, CMN_LONG command, CMN_LONG value1,
                         CMN_LONG value2, CMN_LONG value3, CMN_BYTE stop) {
  Call call(::cmn::kPtz, "ptz",
            num(login) + " channel=" + num(channel) + " command=" + num(command) + " values=" +
                num(value1) + "," + num(value2) + "," + num(value3) + " stop=" + num(stop));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  // The channel travels unsigned, so a negative one is stopped here, while the command and its
  // values pass on unchanged.
  if (channel < 0) return call.fail(kErrParameter, CMN_BOOL{0});
  // The device knows its commands; -1 and other unknown numbers it refuses itself.
  return simpleRequest<wire::Op::ptzCommand>(
      call, session,
      wire::PtzCommand{static_cast<std::uint32_t>(channel), command, value1, value2, value3, stop});
}

CMN_BOOL CMN_STDCALL IoControl(CMN_LONG login, CMN_DWORD kind, void* buffer, int length) {
  Call call(::cmn::kIoControl, "io control",
            num(login) + " kind=" + num(kind) + " length=" + num(length));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  if (std::find(std::begin(kIoKinds), std::end(kIoKinds), kind) == std::end(kIoKinds))
    return call.fail(kErrUnsupported, CMN_BOOL{0});
  if (length < 0 || (length > 0 && !buffer)) return call.fail(kErrParameter, CMN_BOOL{0});
  // The buffer holds the port (or channel) and the state, as int32 each; what is not
  // given is 0.
  std::int32_t values[2] = {0, 0};
  std::memcpy(values, buffer ? buffer : values,
              std::min<std::size_t>(sizeof values, std::size_t(length)));
  return simpleRequest<wire::Op::ioControl>(call, session,
                                            wire::IoControl{kind, values[0], values[1]});
}

// ---- talk -----------------------------------------------------------------------------------

CMN_BOOL CMN_STDCALL TalkSetting(CMN_LONG login, CMN_DWORD setting, void* record) {
  Call call(::cmn::kTalkSetting, "talk setting", num(login) + " setting=" + num(setting));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  // Settings other than kTalkFormat go out with three zeros, and record is not read, so it may be
  // null for them.
  wire::TalkSetting body{setting, 0, 0, 0};
  if (setting == ::cmn::kTalkFormat) {
    if (!record) return call.fail(kErrParameter, CMN_BOOL{0});
    CmnTalkFormat format;
    // Reads the full record whatever the host filled in, so the pointer must lead to 76 readable
    // bytes.
    std::memcpy(&format, record, sizeof format);
    body.encoding = format.encoding;
    body.bitsPerSample = format.bitsPerSample;
    body.sampleRate = format.sampleRate;
  }
  return simpleRequest<wire::Op::talkSetting>(call, session, body);
}

CMN_LONG CMN_STDCALL StartTalk(CMN_LONG login, CmnTalkDataCallback callback, void* user) {
  Call call(::cmn::kStartTalk, "start talk", num(login));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(login, &rt);
  if (!session) return call.done(CMN_LONG{0});
  auto stream = rt->newStream(Stream::Kind::talk, session);
  // Set before the stream opens, so the first audio from the device already finds its callback.
  stream->setTalk(callback, user);
  return openStream<wire::Op::talkOpen>(call, *rt, stream, {});
}

CMN_LONG CMN_STDCALL SendTalk(CMN_LONG talk, char* buffer, CMN_DWORD length) {
  // Not traced: audio goes out many times a second.
  auto stream = streamOf(talk, {Stream::Kind::talk});
  // Failure is -1 here, since 0 is the result of an empty send.
  if (!stream) return -1;
  // Tested before the buffer, so a null pointer with length 0 is a success.
  if (length == 0) {
    setLastError(kNoError);
    return 0;
  }
  if (!buffer) {
    setLastError(kErrParameter);
    return -1;
  }
  if (stream->dead) {
    setLastError(::cmn::kErrUnreachable);
    return -1;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  // Splits the audio at the wire's block limit. If that limit were 1,000, a length of 2,500 would
  // go out as 1,000, 1,000 and 500.
  for (CMN_DWORD at = 0; at < length; at += wire::kMaxStreamBlock) {
    const CMN_DWORD n = std::min<CMN_DWORD>(length - at, wire::kMaxStreamBlock);
    // Earlier blocks have already been handed over when a later one fails, and the -1 does not
    // tell how many.
    if (!stream->session->sendTalk(stream->wireId, {bytes + at, n})) {
      setLastError(::cmn::kErrUnreachable);
      return -1;
    }
  }
  setLastError(kNoError);
  return static_cast<CMN_LONG>(length);
}

CMN_BOOL CMN_STDCALL StopTalk(CMN_LONG talk) {
  Call call(::cmn::kStopTalk, "stop talk", num(talk));
  std::shared_ptr<Runtime> rt;
  auto stream = streamOf(talk, {Stream::Kind::talk}, &rt);
  if (!stream) return call.done(CMN_BOOL{0});
  return stopStream<wire::Op::talkClose>(call, *rt, stream);
}

// ---- recordings -----------------------------------------------------------------------------

CMN_BOOL CMN_STDCALL FindFiles(CMN_LONG login, CMN_LONG channel, CMN_LONG recordType,
                               CmnTime* start, CmnTime* end, char*, CmnFileEntry* entries,
                               int bufferSize, int* count, int waitMilliseconds, int) {
  Call call(::cmn::kFindFiles, "find files",
            num(login) + " channel=" + num(channel) + " type=" + num(recordType) +
                " from=" + timeText(start) + " to=" + timeText(end) + " buffer=" + num(bufferSize) +
                " wait=" + num(waitMilliseconds));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  const auto from = toDateTime(start);
  const auto to = toDateTime(end);
  const auto kind = lookup(kSearchTypes, recordType);
  if (!kind) return call.fail(kErrUnsupported, CMN_BOOL{0});
  if (!from || !to || channel < 0 || !count || bufferSize < 0 || (bufferSize > 0 && !entries))
    return call.fail(kErrParameter, CMN_BOOL{0});
  // The buffer holds at most this many entries: never more are written or counted.
  const std::size_t capacity = static_cast<std::size_t>(bufferSize) / sizeof(CmnFileEntry);
  *count = 0;

  const auto wait = std::chrono::milliseconds(waitMilliseconds > 0 ? waitMilliseconds : 0);
  const auto until = std::chrono::steady_clock::now() + wait;
  const auto reply = session->request<wire::Op::findOpen>(
      wire::FindQuery{static_cast<std::uint32_t>(channel), *kind, *from, *to});
  const auto ref =
      reply.ok() ? wire::decodeResponse<wire::Op::findOpen>(reply.payload) : std::nullopt;
  if (!ref) return call.fail(failureOf(reply), CMN_BOOL{0});

  CMN_DWORD failure = kNoError;
  int found = 0;
  for (;;) {
    if (static_cast<std::size_t>(found) >= capacity) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = ::cmn::kErrTimeout;
      break;
    }
    const auto next = session->request<wire::Op::findNext>(wire::StreamRef{ref->stream}, left);
    const auto r =
        next.ok() ? wire::decodeResponse<wire::Op::findNext>(next.payload) : std::nullopt;
    if (!r) {
      failure = failureOf(next);
      break;
    }
    if (r->status == wire::FindStatus::searching) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (r->status != wire::FindStatus::found) {
      if (r->status == wire::FindStatus::failed) failure = ::cmn::kErrOther;
      break;  // none or no more
    }
    CmnFileEntry& e = entries[found++];
    std::memset(&e, 0, sizeof e);
    e.channel = r->entry.channel;
    std::memcpy(e.name, r->entry.name.data(), std::min(r->entry.name.size(), sizeof e.name));
    e.size = static_cast<CMN_DWORD>(std::min<std::uint64_t>(r->entry.size / 1024, UINT32_MAX));
    e.start = fromDateTime(r->entry.start);
    e.end = fromDateTime(r->entry.stop);
    e.deviceValue1 = r->entry.refs.ref1;
    e.deviceValue2 = r->entry.refs.ref2;
    e.recordKind = static_cast<CMN_BYTE>(r->entry.type);
    e.deviceValue3 = r->entry.refs.ref3;
  }
  session->request<wire::Op::findClose>(wire::StreamRef{ref->stream});
  if (failure != kNoError) return call.fail(failure, CMN_BOOL{0});
  *count = found;
  return call.ok(CMN_BOOL{1});
}

CMN_LONG CMN_STDCALL PlayFile(CMN_LONG login, CmnFileEntry* entry, CMN_HWND,
                              CmnPlayPosCallback position, void* positionUser,
                              CmnStreamDataCallback data, void* dataUser) {
  const wire::FileName file = entry ? fileOf(*entry) : wire::FileName{};
  Call call(::cmn::kPlayFile, "play file", num(login) + " " + (entry ? file.name : "null"));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(login, &rt);
  if (!session) return call.done(CMN_LONG{0});
  if (!entry || file.name.empty()) return call.fail(kErrParameter, CMN_LONG{0});
  auto stream = rt->newStream(Stream::Kind::play, session);
  stream->setData(data, dataUser);
  stream->setPosition(position, positionUser);
  return openStream<wire::Op::playByName>(call, *rt, stream, file);
}

CMN_LONG CMN_STDCALL PlayTime(CMN_LONG login, CMN_LONG channel, CmnTime* start, CmnTime* end,
                              CMN_HWND, CmnPlayPosCallback position, void* positionUser,
                              CmnStreamDataCallback data, void* dataUser) {
  Call call(::cmn::kPlayTime, "play time",
            num(login) + " channel=" + num(channel) + " from=" + timeText(start) +
                " to=" + timeText(end));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(login, &rt);
  if (!session) return call.done(CMN_LONG{0});
  const auto from = toDateTime(start);
  const auto to = toDateTime(end);
  if (!from || !to || channel < 0) return call.fail(kErrParameter, CMN_LONG{0});
  auto stream = rt->newStream(Stream::Kind::play, session);
  stream->setData(data, dataUser);
  stream->setPosition(position, positionUser);
  return openStream<wire::Op::playByTime>(
      call, *rt, stream, wire::TimeSpanQuery{static_cast<std::uint32_t>(channel), *from, *to});
}

CMN_LONG CMN_STDCALL Download(CMN_LONG login, CmnFileEntry* entry, const char* fileName,
                              CmnDownloadProgressCallback callback, void* user) {
  const wire::FileName file = entry ? fileOf(*entry) : wire::FileName{};
  Call call(
      ::cmn::kDownload, "download",
      num(login) + " " + (entry ? file.name : "null") + " -> " + (fileName ? fileName : "null"));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(login, &rt);
  if (!session) return call.done(CMN_LONG{0});
  if (!entry || file.name.empty() || !fileName || !*fileName)
    return call.fail(kErrParameter, CMN_LONG{0});
  auto stream = rt->newStream(Stream::Kind::download, session);
  stream->setProgress(callback, user);
  if (!stream->openFile(fileName)) {
    stream->end();
    rt->takeStream(stream->handle);
    return call.fail(kErrFile, CMN_LONG{0});
  }
  const CMN_LONG handle = openStream<wire::Op::downloadOpen>(call, *rt, stream, file);
  if (handle == 0) std::remove(fileName);  // refused: leave no empty file behind
  return handle;
}

CMN_BOOL CMN_STDCALL Pause(CMN_LONG handle, CMN_BYTE pause) {
  Call call(::cmn::kPause, "pause", num(handle) + " pause=" + num(pause));
  auto stream = streamOf(handle, {Stream::Kind::play, Stream::Kind::download});
  if (!stream) return call.done(CMN_BOOL{0});
  if (stream->dead) return call.fail(::cmn::kErrUnreachable, CMN_BOOL{0});
  return simpleRequest<wire::Op::playControl>(
      call, stream->session,
      wire::PlayControl{stream->wireId, pause ? wire::PlayAction::pause : wire::PlayAction::resume,
                        0});
}

CMN_BOOL CMN_STDCALL Seek(CMN_LONG handle, CMN_DWORD seconds, CMN_DWORD bytes) {
  Call call(::cmn::kSeek, "seek",
            num(handle) + " seconds=" + num(seconds) + " bytes=" + num(bytes));
  auto stream = streamOf(handle, {Stream::Kind::play});
  if (!stream) return call.done(CMN_BOOL{0});
  if (stream->dead) return call.fail(::cmn::kErrUnreachable, CMN_BOOL{0});
  // The device seeks by percent: of the playback's length for a time offset, of its size
  // for a byte offset (used when no time is given).
  return simpleRequest<wire::Op::playControl>(
      call, stream->session,
      wire::PlayControl{stream->wireId, wire::PlayAction::setPosition,
                        static_cast<std::int32_t>(stream->seekPercent(seconds, bytes))});
}

CMN_BOOL CMN_STDCALL StopPlay(CMN_LONG handle) {
  Call call(::cmn::kStopPlay, "stop play", num(handle));
  std::shared_ptr<Runtime> rt;
  auto stream = streamOf(handle, {Stream::Kind::play, Stream::Kind::download}, &rt);
  if (!stream) return call.done(CMN_BOOL{0});
  return stream->kind == Stream::Kind::download
             ? stopStream<wire::Op::downloadClose>(call, *rt, stream)
             : stopStream<wire::Op::playClose>(call, *rt, stream);
}

// ---- settings -------------------------------------------------------------------------------

CMN_BOOL CMN_STDCALL GetConfig(CMN_LONG login, CMN_DWORD command, CMN_LONG channel, void* buffer,
                               CMN_DWORD size, CMN_DWORD* returned, CMN_DWORD waitMilliseconds) {
  Call call(
      ::cmn::kGetConfig, "get config",
      num(login) + " command=" + num(command) + " channel=" + num(channel) + " size=" + num(size));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  if (!buffer) return call.fail(kErrParameter, CMN_BOOL{0});
  const auto reply = session->request<wire::Op::configGet>(
      wire::ConfigQuery{command, static_cast<std::uint32_t>(channel)}, waitOf(waitMilliseconds));
  const auto block =
      reply.ok() ? wire::decodeResponse<wire::Op::configGet>(reply.payload) : std::nullopt;
  if (!block) return call.fail(failureOf(reply), CMN_BOOL{0});
  const auto copied =
      copyBlock(block->bytes, lookup(kItemSizes, command).value_or(0), buffer, size);
  if (!copied) return call.fail(kErrBufferTooSmall, CMN_BOOL{0});
  if (returned) *returned = *copied;
  return call.ok(CMN_BOOL{1});
}

CMN_BOOL CMN_STDCALL SetConfig(CMN_LONG login, CMN_DWORD command, CMN_LONG channel, void* buffer,
                               CMN_DWORD size, CMN_DWORD waitMilliseconds) {
  Call call(
      ::cmn::kSetConfig, "set config",
      num(login) + " command=" + num(command) + " channel=" + num(channel) + " size=" + num(size));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  if (!buffer || size == 0 || size > wire::kMaxFrameSize / 2)
    return call.fail(kErrParameter, CMN_BOOL{0});
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return simpleRequest<wire::Op::configSet>(
      call, session,
      wire::ConfigBlock{command, static_cast<std::uint32_t>(channel), {bytes, bytes + size}},
      waitOf(waitMilliseconds));
}

CMN_BOOL CMN_STDCALL QueryState(CMN_LONG login, CMN_DWORD kind, void* buffer, CMN_DWORD size,
                                CMN_DWORD* returned, CMN_DWORD waitMilliseconds) {
  Call call(::cmn::kQueryState, "query state",
            num(login) + " kind=" + num(kind) + " size=" + num(size));
  auto session = sessionOf(login);
  if (!session) return call.done(CMN_BOOL{0});
  if (!buffer) return call.fail(kErrParameter, CMN_BOOL{0});
  const auto reply =
      session->request<wire::Op::stateGet>(wire::ConfigQuery{kind, 0}, waitOf(waitMilliseconds));
  const auto block =
      reply.ok() ? wire::decodeResponse<wire::Op::stateGet>(reply.payload) : std::nullopt;
  if (!block) return call.fail(failureOf(reply), CMN_BOOL{0});
  const auto copied = copyBlock(block->bytes, 0, buffer, size);
  if (!copied) return call.fail(kErrBufferTooSmall, CMN_BOOL{0});
  if (returned) *returned = *copied;
  return call.ok(CMN_BOOL{1});
}

// ---- device search --------------------------------------------------------------------------

CMN_LONG CMN_STDCALL StartSearch(CmnDeviceFoundCallback callback, void* user, int) {
  // Determined before any check, so the trace shows the port even for a call that is refused.
  const std::uint16_t port = discoveryPort();
  Call call(::cmn::kStartSearch, "start search", "probe port " + num(port));
  auto rt = currentRuntime();
  if (!rt) return call.done(CMN_LONG{0});
  // Results arrive through the callback alone, so a search without one is refused.
  if (!callback) return call.fail(kErrParameter, CMN_LONG{0});
  auto search = std::make_shared<DeviceSearch>(callback, user, port);
  // Started before it is registered, so a search that cannot start never gets a handle.
  if (!search->start()) return call.fail(::cmn::kErrUnreachable, CMN_LONG{0});
  // The search is already running here, so its callback may be called before the host has received
  // this handle.
  return call.ok(rt->addSearch(std::move(search)));
}

CMN_BOOL CMN_STDCALL StopSearch(CMN_LONG handle) {
  Call call(::cmn::kStopSearch, "stop search", num(handle));
  auto rt = currentRuntime();
  if (!rt) return call.done(CMN_BOOL{0});
  // Looked up and not yet taken, because the refusal below must leave the search registered.
  auto search = rt->search(handle);
  if (!search) return call.fail(kErrInvalidHandle, CMN_BOOL{0});
  // From inside its own callback a search cannot be joined: refused, it goes on.
  if (search->onOwnThread()) return call.fail(kErrParameter, CMN_BOOL{0});
  // Removed before it is stopped, so no other call finds a search that is shutting down. The local
  // pointer keeps it alive until stop returns.
  rt->takeSearch(handle);
  search->stop();
  return call.ok(CMN_BOOL{1});
}

}  // namespace

void setLastError(CMN_DWORD error) { t_lastError = error; }
CMN_DWORD lastError() { return t_lastError; }

// Counts from 1 to INT32_MAX and then starts at 1 again, so a handle is never 0 or negative.
CMN_LONG newHandle() {
  for (;;) {
    CMN_LONG h = g_nextHandle.load();
    // The limit is tested before adding, because INT32_MAX + 1 overflows a signed integer.
    const CMN_LONG next = h == INT32_MAX ? 1 : h + 1;
    // Stores the next value only if the counter still holds the one just read, and otherwise goes
    // round again. Two threads that both read 7 therefore leave with 7 and 8.
    if (g_nextHandle.compare_exchange_weak(h, next)) return h;
  }
}

void traceCall(int ordinal, std::string call, std::string detail, std::int64_t result) {
  g_trace.add({std::chrono::steady_clock::now(), ordinal, std::move(call), std::move(detail),
               result, t_lastError});
}

std::shared_ptr<Runtime> currentRuntime() {
  auto rt = g_runtime.get();
  // Set on the calling thread, and only on failure, so a successful lookup leaves an earlier error
  // in place.
  if (!rt) setLastError(::cmn::testing::kErrNotInitialised);
  return rt;
}

namespace {

// The casts to void* discard the signatures. The assertions below check each function's type but
// not its number, so a row that pairs an ordinal with another function of the same type still
// compiles.
const QorvOrdinalExport kOrdinals[] = {
    {::cmn::kInit, reinterpret_cast<void*>(&Init)},
    {::cmn::kCleanup, reinterpret_cast<void*>(&Cleanup)},
    {::cmn::kLogin, reinterpret_cast<void*>(&Login)},
    {::cmn::kLogout, reinterpret_cast<void*>(&Logout)},
    {::cmn::kSetMessageCallback, reinterpret_cast<void*>(&SetMessageCallback)},
    {::cmn::kBeforeLogout, reinterpret_cast<void*>(&BeforeLogout)},
    {::cmn::kCloseLive, reinterpret_cast<void*>(&CloseLive)},
    {::cmn::kSetStreamCallback, reinterpret_cast<void*>(&SetStreamCallback)},
    {::cmn::kFindFiles, reinterpret_cast<void*>(&FindFiles)},
    {::cmn::kPause, reinterpret_cast<void*>(&Pause)},
    {::cmn::kSeek, reinterpret_cast<void*>(&Seek)},
    {::cmn::kStopPlay, reinterpret_cast<void*>(&StopPlay)},
    {::cmn::kDownload, reinterpret_cast<void*>(&Download)},
    {::cmn::kKeyFrame, reinterpret_cast<void*>(&KeyFrame)},
    {::cmn::kGetConfig, reinterpret_cast<void*>(&GetConfig)},
    {::cmn::kSetConfig, reinterpret_cast<void*>(&SetConfig)},
    {::cmn::kIoControl, reinterpret_cast<void*>(&IoControl)},
    {::cmn::kMessage8472, reinterpret_cast<void*>(&Message8472)},
    {::cmn::kQueryState, reinterpret_cast<void*>(&QueryState)},
    {::cmn::kAfterLogin, reinterpret_cast<void*>(&AfterLogin)},
    {::cmn::kOpenLive, reinterpret_cast<void*>(&OpenLive)},
    {::cmn::kLastError, reinterpret_cast<void*>(&LastError)},
    {::cmn::kPlayFile, reinterpret_cast<void*>(&PlayFile)},
    {::cmn::kPlayTime, reinterpret_cast<void*>(&PlayTime)},
    {::cmn::kStartTalk, reinterpret_cast<void*>(&StartTalk)},
    {::cmn::kSendTalk, reinterpret_cast<void*>(&SendTalk)},
    {::cmn::kStopTalk, reinterpret_cast<void*>(&StopTalk)},
    {::cmn::kPtz, reinterpret_cast<void*>(&Ptz)},
    {::cmn::kTalkSetting, reinterpret_cast<void*>(&TalkSetting)},
    {::cmn::kNetworkTiming, reinterpret_cast<void*>(&NetworkTiming)},
    {::cmn::kStartSearch, reinterpret_cast<void*>(&StartSearch)},
    {::cmn::kStopSearch, reinterpret_cast<void*>(&StopSearch)},
};

// Every entry point has the type cmnetsdk.h gives its ordinal.
static_assert(std::is_same_v<decltype(&Init), ::cmn::InitFn>);
// The types must match exactly: int in place of CMN_DWORD stops the build here, where the cast in
// the table would accept it.
static_assert(std::is_same_v<decltype(&Cleanup), ::cmn::CleanupFn>);
static_assert(std::is_same_v<decltype(&Login), ::cmn::LoginFn>);
static_assert(std::is_same_v<decltype(&Logout), ::cmn::LogoutFn>);
static_assert(std::is_same_v<decltype(&SetMessageCallback), ::cmn::SetMessageCallbackFn>);
static_assert(std::is_same_v<decltype(&BeforeLogout), ::cmn::BeforeLogoutFn>);
static_assert(std::is_same_v<decltype(&CloseLive), ::cmn::CloseLiveFn>);
static_assert(std::is_same_v<decltype(&SetStreamCallback), ::cmn::SetStreamCallbackFn>);
static_assert(std::is_same_v<decltype(&FindFiles), ::cmn::FindFilesFn>);
static_assert(std::is_same_v<decltype(&Pause), ::cmn::PauseFn>);
static_assert(std::is_same_v<decltype(&Seek), ::cmn::SeekFn>);
static_assert(std::is_same_v<decltype(&StopPlay), ::cmn::StopPlayFn>);
static_assert(std::is_same_v<decltype(&Download), ::cmn::DownloadFn>);
static_assert(std::is_same_v<decltype(&KeyFrame), ::cmn::KeyFrameFn>);
static_assert(std::is_same_v<decltype(&GetConfig), ::cmn::GetConfigFn>);
static_assert(std::is_same_v<decltype(&SetConfig), ::cmn::SetConfigFn>);
static_assert(std::is_same_v<decltype(&IoControl), ::cmn::IoControlFn>);
static_assert(std::is_same_v<decltype(&Message8472), ::cmn::Message8472Fn>);
static_assert(std::is_same_v<decltype(&QueryState), ::cmn::QueryStateFn>);
static_assert(std::is_same_v<decltype(&AfterLogin), ::cmn::AfterLoginFn>);
static_assert(std::is_same_v<decltype(&OpenLive), ::cmn::OpenLiveFn>);
static_assert(std::is_same_v<decltype(&LastError), ::cmn::LastErrorFn>);
static_assert(std::is_same_v<decltype(&PlayFile), ::cmn::PlayFileFn>);
static_assert(std::is_same_v<decltype(&PlayTime), ::cmn::PlayTimeFn>);
static_assert(std::is_same_v<decltype(&StartTalk), ::cmn::StartTalkFn>);
static_assert(std::is_same_v<decltype(&SendTalk), ::cmn::SendTalkFn>);
static_assert(std::is_same_v<decltype(&StopTalk), ::cmn::StopTalkFn>);
static_assert(std::is_same_v<decltype(&Ptz), ::cmn::PtzFn>);
static_assert(std::is_same_v<decltype(&TalkSetting), ::cmn::TalkSettingFn>);
static_assert(std::is_same_v<decltype(&NetworkTiming), ::cmn::NetworkTimingFn>);
static_assert(std::is_same_v<decltype(&StartSearch), ::cmn::StartSearchFn>);
static_assert(std::is_same_v<decltype(&StopSearch), ::cmn::StopSearchFn>);

}  // namespace

}  // namespace qorv::cmn

namespace cmn::testing {

std::vector<TraceEntry> trace() { return qorv::cmn::g_trace.all(); }
void clearTrace() { qorv::cmn::g_trace.clear(); }
std::vector<TraceEntry> traceOf(const std::string& call) { return qorv::cmn::g_trace.of(call); }

Timings timings() {
  qorv::cmn::Timing t;
  // Without a runtime the default timings are returned, and the lookup leaves kErrNotInitialised
  // as this thread's last error.
  if (auto rt = qorv::cmn::currentRuntime()) t = rt->timing();
  // Filled by position, so the order must follow the fields of the public Timings struct.
  return {t.connectMs, t.reconnectMs, t.reconnect, t.receiveMs};
}

}  // namespace cmn::testing

// Stands at global scope, hence the qualified name. The table's unnamed namespace is still
// reachable because this is the same source file.
QORV_DEFINE_ORDINAL_TABLE(qorv::cmn::kOrdinals)
