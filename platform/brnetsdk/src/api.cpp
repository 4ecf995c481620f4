// The BRN_* entry points: argument checks, handle lookups, one wire request each, and
// the SDK's results and error numbers.
#include <cstring>

#include "brnetsdk.h"
#include "runtime.h"
#include "tables.h"

namespace qorv::brn {

namespace {

// One error slot for each thread, so a failed call on one thread does not disturb what
// BRN_GetLastError tells another. SDK calls that succeed reset it to BRN_NOERROR themselves;
// nothing here clears it on entry.
thread_local BRN_DWORD t_lastError = BRN_NOERROR;

sdk_client::CurrentRuntime<Runtime> g_runtime;
sdk_client::TraceLog<testing::TraceEntry> g_trace;

// Records the call when the entry point returns; the result is what it returned.
class Call {
 public:
  // Keeps the bare pointer, so the name must outlive the object; the entry points pass string
  // literals. The detail text is built up front, which is why callers replace null strings by
  // "null" before they get here.
  Call(const char* name, std::string detail = {}) : name_(name), detail_(std::move(detail)) {}
  template <class T>
  T done(T result) {
    // The detail is moved out here, so a Call is finished once only, by done() or by fail(). The
    // last error must already have its final value, because traceCall reads it for the entry.
    traceCall(name_, std::move(detail_), static_cast<std::int64_t>(result));
    return result;
  }
  // Failure with the given error.
  template <class T>
  T fail(BRN_DWORD error, T result) {
    // The error goes in before done(), so that the trace entry shows the new error and not the one
    // left by an earlier call.
    setLastError(error);
    return done(result);
  }

 private:
  const char* name_;
  std::string detail_;
};

// The 64-bit parameter holds signed and unsigned 32-bit arguments alike: a handle of -1 prints as
// "-1" and a link mode of 0x80000000 as "2147483648".
std::string num(std::int64_t v) { return std::to_string(v); }

// The SDK error of a failed request.
BRN_DWORD errorOf(const sdk_client::Reply& reply) {
  switch (reply.transport) {
    case sdk_client::Transport::ok: return reply.status;
    case sdk_client::Transport::timeout: return BRN_NETWORK_RECV_TIMEOUT;
    default: return BRN_NETWORK_FAIL_CONNECT;
  }
}

std::optional<wire::DateTime> toDateTime(const BRN_TIME* t) { return sdk_client::dateTimeOf(t); }
BRN_TIME fromDateTime(const wire::DateTime& d) { return sdk_client::sdkTime<BRN_TIME>(d); }
using sdk_client::timeText;

// Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44. For the alarm
// and analog channel counts the record defines 255 as unknown.
BRN_BYTE byteOf(std::uint32_t v) { return static_cast<BRN_BYTE>(v > 255 ? 255 : v); }

void fillDeviceInfo(const wire::DeviceInfo& d, BRN_DEVICEINFO& out) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(out.serialNumber, d.serial.data(),
              std::min(d.serial.size(), sizeof out.serialNumber - 1));
  out.alarmInCount = byteOf(d.alarmInCount);
  out.alarmOutCount = byteOf(d.alarmOutCount);
  out.diskCount = byteOf(d.diskCount);
  out.deviceType = static_cast<BRN_BYTE>(d.typeCode);  // the record has one byte for it
  out.analogChannelCount = byteOf(d.analogCount);
  out.firstAnalogChannel = byteOf(d.firstAnalogChannel);
  out.audioChannelCount = byteOf(d.audioCount);
  out.ipChannelCount = byteOf(d.ipCount);
  out.firstIpChannel = byteOf(d.firstIpChannel);
}

// Ends a stream on our side: no more routing, no more callbacks, handle free.
void endLocally(Runtime& rt, const std::shared_ptr<Stream>& stream) {
  // Marked dead first, so that calls which still find the stream can turn away. The file is closed
  // only after the stream is detached and its gate closed, when no block should still be on its
  // way to it. Freeing the handle comes last; the caller's shared pointer keeps the object alive
  // beyond that.
  stream->dead = true;
  stream->session->detach(stream);
  stream->gate.close();
  if (stream->kind == Stream::Kind::download) stream->closeFile();
  rt.takeStream(stream->kind, stream->handle);
}

// Stops a stream at the device, then here. A device that refuses keeps it running.
template <wire::Op Close>
BRN_BOOL stopStream(Call& call, Runtime& rt, const std::shared_ptr<Stream>& stream) {
  if (!stream->dead && stream->wireId != 0) {
    const auto reply = stream->session->request<Close>(wire::StreamRef{stream->wireId});
    if (reply.transport == sdk_client::Transport::ok && reply.status != wire::kStatusOk)
      return call.fail(reply.status, BRN_BOOL{0});
    if (reply.transport == sdk_client::Transport::timeout)
      return call.fail(BRN_NETWORK_RECV_TIMEOUT, BRN_BOOL{0});
  }
  endLocally(rt, stream);
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// One request of a logged-in user that answers with nothing but its status.
template <wire::Op O>
BRN_BOOL simpleRequest(Call& call, const std::shared_ptr<Session>& session,
                       const wire::RequestOf<O>& body) {
  const auto reply = session->request<O>(body);
  if (!reply.ok()) return call.fail(errorOf(reply), BRN_BOOL{0});
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// The runtime and the session of a user ID; nothing (error set) when either is missing.
std::shared_ptr<Session> sessionOf(BRN_LONG userId, std::shared_ptr<Runtime>* runtime = nullptr) {
  // currentRuntime() has already set BRN_NOT_INITIALISED when it returns null. Callers therefore
  // end with done() and not fail(), which would overwrite the error chosen here.
  auto rt = currentRuntime();
  if (!rt) return nullptr;
  auto session = rt->user(userId);
  if (!session) {
    setLastError(BRN_INVALID_HANDLE);
    return nullptr;
  }
  // Handed out only on success; when null is returned the caller's pointer is unchanged.
  if (runtime) *runtime = std::move(rt);
  return session;
}

// Opens `stream` (its handle already reserved) at the device; a refusal frees the handle.
template <wire::Op Open>
BRN_LONG openStream(Call& call, Runtime& rt, const std::shared_ptr<Stream>& stream,
                    const wire::RequestOf<Open>& body) {
  const auto reply =
      stream->session->request<Open>(body, {}, stream->session->attachOnAnswer(stream));
  if (!reply.ok()) {
    endLocally(rt, stream);
    return call.fail(errorOf(reply), BRN_LONG{-1});
  }
  if constexpr (std::is_same_v<wire::ResponseOf<Open>, wire::PlayOpened>) {
    if (const auto opened = wire::decodeResponse<Open>(reply.payload)) stream->size = opened->size;
  }
  setLastError(BRN_NOERROR);
  return call.done(stream->handle);
}

// The stop calls: the handle of `kind`, then the device's close request.
template <wire::Op Close>
BRN_BOOL stopByHandle(const char* name, Stream::Kind kind, BRN_LONG handle) {
  // Creates the Call itself, so the public stop functions are a single return. The kind is part of
  // the lookup: a playback handle passed to BRN_StopRealPlay is not looked up among the playbacks.
  Call call(name, num(handle));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  auto stream = rt->stream(kind, handle);
  if (!stream) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  return stopStream<Close>(call, *rt, stream);
}

BRN_BOOL playControl(Call& call, BRN_LONG handle, BRN_DWORD code, BRN_DWORD value) {
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  const auto stream = rt->recordingStream(handle);
  if (!stream) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  const auto action = lookup(kPlayCodes, code);
  if (!action || (*action == wire::PlayAction::setPosition && value > 100))
    return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  if (stream->dead) return call.fail(BRN_NETWORK_FAIL_CONNECT, BRN_BOOL{0});
  return simpleRequest<wire::Op::playControl>(
      call, stream->session,
      wire::PlayControl{stream->wireId, *action, static_cast<std::int32_t>(value)});
}

// PTZ calls go through a live view: its session and channel.
std::shared_ptr<Stream> ptzStream(Call& call, BRN_LONG liveHandle) {
  // When this returns null the last error is set and a bad handle has already been traced, so
  // callers just return 0. Finishing the same Call again would add a second entry with an empty
  // detail.
  auto rt = currentRuntime();
  if (!rt) return nullptr;
  auto stream = rt->stream(Stream::Kind::live, liveHandle);
  if (!stream) call.fail(BRN_INVALID_HANDLE, 0);
  return stream;
}

BRN_BOOL ptzMove(Call& call, BRN_LONG liveHandle, BRN_DWORD command, BRN_DWORD stop,
                 BRN_DWORD speed) {
  const auto stream = ptzStream(call, liveHandle);
  if (!stream) return BRN_BOOL{0};
  const auto action = lookup(kPtzMoves, command);
  if (!action || speed < 1 || speed > 7) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  return simpleRequest<wire::Op::ptzControl>(
      call, stream->session,
      wire::PtzControl{stream->channel, *action, std::uint8_t(stop ? 1 : 0),
                       static_cast<std::uint8_t>(speed)});
}

}  // namespace

void setLastError(BRN_DWORD error) { t_lastError = error; }
BRN_DWORD lastError() { return t_lastError; }

void traceCall(std::string call, std::string detail, std::int64_t result) {
  g_trace.add(
      {std::chrono::steady_clock::now(), std::move(call), std::move(detail), result, t_lastError});
}

// Returns a shared pointer, so a runtime in use by one thread is not destroyed under it when
// another thread calls BRN_Cleanup. Callers keep it for the whole call. The last error changes
// only when there is no runtime.
std::shared_ptr<Runtime> currentRuntime() {
  auto rt = g_runtime.get();
  if (!rt) setLastError(BRN_NOT_INITIALISED);
  return rt;
}

namespace testing {

std::vector<TraceEntry> trace() { return g_trace.all(); }
void clearTrace() { g_trace.clear(); }
std::vector<TraceEntry> traceOf(const std::string& call) { return g_trace.of(call); }

// An unknown handle and a library that is not initialised both give nothing; the second also sets
// the calling thread's last error.
std::optional<StreamStats> liveStats(BRN_LONG liveHandle) {
  auto rt = currentRuntime();
  auto stream = rt ? rt->stream(Stream::Kind::live, liveHandle) : nullptr;
  if (!stream) return std::nullopt;
  return stream->stats();
}

// Looks through recordingStream, so one function serves playbacks and downloads.
std::optional<StreamStats> playStats(BRN_LONG playHandle) {
  auto rt = currentRuntime();
  auto stream = rt ? rt->recordingStream(playHandle) : nullptr;
  if (!stream) return std::nullopt;
  return stream->stats();
}

namespace {
// Milliseconds; zero until a test stores a value. It is atomic because it can be set while other
// threads read it, and being global it keeps its value across BRN_Cleanup and a new BRN_Init.
std::atomic<std::int64_t> g_receiveTimeoutOverride{0};
}

void setReceiveTimeout(std::chrono::milliseconds timeout) {
  g_receiveTimeoutOverride.store(timeout.count());
}

}  // namespace testing

std::chrono::milliseconds receiveTimeoutOverride() {
  return std::chrono::milliseconds(testing::g_receiveTimeoutOverride.load());
}

}  // namespace qorv::brn

using namespace qorv;
using namespace qorv::brn;

// ---- Library -----------------------------------------------------------------------------

BRN_API BRN_BOOL BRN_STDCALL BRN_Init(void) {
  Call call("BRN_Init");
  g_runtime.getOrCreate();
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_Cleanup(void) {
  Call call("BRN_Cleanup");
  switch (g_runtime.release()) {
    case decltype(g_runtime)::Release::notInitialised:
      return call.fail(BRN_NOT_INITIALISED, BRN_BOOL{0});
    case decltype(g_runtime)::Release::refused: return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
    case decltype(g_runtime)::Release::done: break;
  }
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_SetConnectTime(BRN_DWORD waitMilliseconds, BRN_DWORD tryTimes) {
  Call call("BRN_SetConnectTime", "wait=" + num(waitMilliseconds) + " tries=" + num(tryTimes));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  // A wait of zero is rejected, but zero tries is accepted and raised to one below, so there is at
  // least one attempt to connect.
  if (waitMilliseconds == 0) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  rt->setConnectTime(waitMilliseconds, std::max<BRN_DWORD>(1, tryTimes));
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_SetReconnect(BRN_DWORD intervalMilliseconds, BRN_BOOL enable) {
  Call call("BRN_SetReconnect", "interval=" + num(intervalMilliseconds) + " enable=" + num(enable));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  rt->setReconnect(intervalMilliseconds, enable != 0);
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// Neither traced nor allowed to touch the error, so asking twice gives the same answer.
BRN_API BRN_DWORD BRN_STDCALL BRN_GetLastError(void) { return lastError(); }

// ---- Login and alarms --------------------------------------------------------------------

BRN_API BRN_LONG BRN_STDCALL BRN_Login(const char* address, BRN_WORD port, const char* user,
                                       const char* password, BRN_DEVICEINFO* info) {
  // Null arguments are spelled out because building a std::string from a null pointer is
  // undefined. The password is left out of the trace text.
  Call call("BRN_Login", std::string(address ? address : "null") + ":" + num(port) +
                             " user=" + (user ? user : "null"));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_LONG{-1});
  if (!address || !user || !password) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  // The session is not yet known to the runtime, so until addUser no other call can reach it by a
  // user ID.
  auto session = std::make_shared<Session>(*rt, address, port, user, password);
  wire::DeviceInfo device;
  if (!session->login(device)) {
    // Saved before the clean-up, which could overwrite the reason the login failed; fail() then
    // puts it back for the caller and the trace.
    const BRN_DWORD error = lastError();
    session->stopCallbacks();
    return call.fail(error, BRN_LONG{-1});
  }
  // The ID exists only once the runtime has registered the session, so the session learns its own
  // handle in a second step.
  const BRN_LONG id = rt->addUser(session);
  session->setHandle(id);
  // The record is optional: a login with a null info still succeeds, and on failure the caller's
  // record is not written.
  if (info) fillDeviceInfo(device, *info);
  setLastError(BRN_NOERROR);
  return call.done(id);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_Logout(BRN_LONG userId) {
  Call call("BRN_Logout", num(userId));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  // Taking the user out first makes the ID invalid at once: later calls with it, a second logout
  // included, fail with BRN_INVALID_HANDLE. The local pointer keeps the session alive for the
  // logout below.
  auto session = rt->takeUser(userId);
  if (!session) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  session->logout();
  session->stopCallbacks();
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_LONG BRN_STDCALL BRN_SetupAlarmChan(BRN_LONG userId) {
  Call call("BRN_SetupAlarmChan", num(userId));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  const auto reply = session->request<wire::Op::alarmSubscribe>();
  if (!reply.ok()) return call.fail(errorOf(reply), BRN_LONG{-1});
  // Switched on only after the device has accepted the subscription, so a refused request leaves
  // the session's alarm state alone.
  session->setAlarms(true);
  setLastError(BRN_NOERROR);
  return call.done(rt->addAlarm(std::move(session)));
}

BRN_API BRN_BOOL BRN_STDCALL BRN_CloseAlarmChan(BRN_LONG alarmHandle) {
  Call call("BRN_CloseAlarmChan", num(alarmHandle));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  auto session = rt->takeAlarm(alarmHandle);
  if (!session) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  session->setAlarms(false);
  const auto reply = session->request<wire::Op::alarmUnsubscribe>();
  // A session that is gone has no alarm channel left to close.
  if (reply.transport == sdk_client::Transport::ok && reply.status != wire::kStatusOk)
    return call.fail(reply.status, BRN_BOOL{0});
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_SetMessageCallBack(BRN_MessageCallback callback, void* user) {
  Call call("BRN_SetMessageCallBack", callback ? "set" : "cleared");
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  // There is one callback for the whole runtime, not one per user or alarm channel; a new one
  // replaces the last and null clears it.
  rt->setMessageCallback(callback, user);
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// ---- Live view ---------------------------------------------------------------------------

BRN_API BRN_LONG BRN_STDCALL BRN_RealPlay(BRN_LONG userId, BRN_CLIENTINFO* client,
                                          BRN_RealDataCallback callback, void* user, BRN_BOOL) {
  Call call("BRN_RealPlay", num(userId) + (client ? " channel=" + num(client->channel) +
                                                        " link=" + num(client->linkMode)
                                                  : std::string(" client=null")));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  if (!client || client->channel < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  auto stream = rt->newStream(Stream::Kind::live, session);
  stream->channel = static_cast<std::uint32_t>(client->channel);
  stream->substream = (client->linkMode & BRN_LINK_SUBSTREAM) != 0;
  stream->setDataCallback(callback, user);
  return openStream<wire::Op::liveOpen>(
      call, *rt, stream, wire::ChannelStream{stream->channel, std::uint8_t(stream->substream)});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_StopRealPlay(BRN_LONG liveHandle) {
  return stopByHandle<wire::Op::liveClose>("BRN_StopRealPlay", Stream::Kind::live, liveHandle);
}

static BRN_BOOL keyFrame(const char* name, BRN_LONG userId, BRN_LONG channel, bool substream) {
  Call call(name, num(userId) + " channel=" + num(channel));
  auto session = sessionOf(userId);
  if (!session) return call.done(BRN_BOOL{0});
  if (channel < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  return simpleRequest<wire::Op::keyFrame>(
      call, session,
      wire::ChannelStream{static_cast<std::uint32_t>(channel), std::uint8_t(substream)});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_MakeKeyFrame(BRN_LONG userId, BRN_LONG channel) {
  return keyFrame("BRN_MakeKeyFrame", userId, channel, false);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_MakeKeyFrameSub(BRN_LONG userId, BRN_LONG channel) {
  return keyFrame("BRN_MakeKeyFrameSub", userId, channel, true);
}

// ---- Voice talk --------------------------------------------------------------------------

BRN_API BRN_LONG BRN_STDCALL BRN_StartVoiceCom(BRN_LONG userId, BRN_VoiceDataCallback callback,
                                               void* user) {
  Call call("BRN_StartVoiceCom", num(userId));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  auto stream = rt->newStream(Stream::Kind::talk, session);
  // As with a live view, the callback has to be there before the device can send its first audio.
  stream->setVoiceCallback(callback, user);
  return openStream<wire::Op::talkOpen>(call, *rt, stream, {});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_StopVoiceCom(BRN_LONG talkHandle) {
  return stopByHandle<wire::Op::talkClose>("BRN_StopVoiceCom", Stream::Kind::talk, talkHandle);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_VoiceComSendData(BRN_LONG talkHandle, char* data, BRN_DWORD size) {
  // Not traced: audio goes out many times a second.
  auto rt = currentRuntime();
  if (!rt) return 0;
  auto stream = rt->stream(Stream::Kind::talk, talkHandle);
  if (!stream) {
    setLastError(BRN_INVALID_HANDLE);
    return 0;
  }
  // One call is one block on the wire. Audio longer than kMaxStreamBlock is refused whole, not
  // split, so the caller has to cut it up.
  if (!data || size == 0 || size > wire::kMaxStreamBlock) {
    setLastError(BRN_PARAMETER_ERROR);
    return 0;
  }
  // The dead test comes first, so nothing is sent for a stream that has ended. A failed send gives
  // the same error, as both mean that the audio did not go out.
  if (stream->dead || !stream->session->sendTalk(
                          stream->wireId, {reinterpret_cast<const std::uint8_t*>(data), size})) {
    setLastError(BRN_NETWORK_FAIL_CONNECT);
    return 0;
  }
  setLastError(BRN_NOERROR);
  return 1;
}

// ---- PTZ ---------------------------------------------------------------------------------

BRN_API BRN_BOOL BRN_STDCALL BRN_PTZControlWithSpeed(BRN_LONG liveHandle, BRN_DWORD command,
                                                     BRN_DWORD stop, BRN_DWORD speed) {
  Call call("BRN_PTZControlWithSpeed", num(liveHandle) + " command=" + num(command) +
                                           " stop=" + num(stop) + " speed=" + num(speed));
  return ptzMove(call, liveHandle, command, stop, speed);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PTZControl(BRN_LONG liveHandle, BRN_DWORD command,
                                            BRN_DWORD stop) {
  Call call("BRN_PTZControl", num(liveHandle) + " command=" + num(command) + " stop=" + num(stop));
  return ptzMove(call, liveHandle, command, stop, kDefaultPtzSpeed);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PTZPreset(BRN_LONG liveHandle, BRN_DWORD command,
                                           BRN_DWORD preset) {
  Call call("BRN_PTZPreset",
            num(liveHandle) + " command=" + num(command) + " preset=" + num(preset));
  const auto stream = ptzStream(call, liveHandle);
  if (!stream) return BRN_BOOL{0};
  const auto op = lookup(kPresetCommands, command);
  if (!op || preset > 0xFFFF) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  return simpleRequest<wire::Op::ptzPreset>(
      call, stream->session,
      wire::PtzPreset{stream->channel, *op, static_cast<std::uint16_t>(preset)});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PTZCruise(BRN_LONG liveHandle, BRN_DWORD command, BRN_BYTE cruise,
                                           BRN_BYTE point, BRN_WORD value) {
  Call call("BRN_PTZCruise", num(liveHandle) + " command=" + num(command) + " cruise=" +
                                 num(cruise) + " point=" + num(point) + " value=" + num(value));
  const auto stream = ptzStream(call, liveHandle);
  if (!stream) return BRN_BOOL{0};
  const auto op = lookup(kCruiseCommands, command);
  if (!op) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  return simpleRequest<wire::Op::ptzCruise>(
      call, stream->session, wire::PtzCruise{stream->channel, *op, cruise, point, value});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PTZTrack(BRN_LONG liveHandle, BRN_DWORD command) {
  Call call("BRN_PTZTrack", num(liveHandle) + " command=" + num(command));
  const auto stream = ptzStream(call, liveHandle);
  if (!stream) return BRN_BOOL{0};
  const auto op = lookup(kTrackCommands, command);
  if (!op) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  return simpleRequest<wire::Op::ptzTrack>(call, stream->session,
                                           wire::PtzTrack{stream->channel, *op});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_GetPTZCruise(BRN_LONG userId, BRN_LONG channel, BRN_LONG cruise,
                                              BRN_CRUISE_RET* result) {
  Call call("BRN_GetPTZCruise",
            num(userId) + " channel=" + num(channel) + " cruise=" + num(cruise));
  auto session = sessionOf(userId);
  if (!session) return call.done(BRN_BOOL{0});
  if (!result || channel < 0 || cruise < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  const auto reply = session->request<wire::Op::ptzGetCruise>(
      wire::CruiseQuery{static_cast<std::uint32_t>(channel), static_cast<std::uint32_t>(cruise)});
  const auto list =
      reply.ok() ? wire::decodeResponse<wire::Op::ptzGetCruise>(reply.payload) : std::nullopt;
  if (!list) return call.fail(reply.ok() ? BRN_NETWORK_FAIL_CONNECT : errorOf(reply), BRN_BOOL{0});
  std::memset(result, 0, sizeof *result);
  for (std::size_t i = 0; i < list->points.size() && i < 32; ++i) {
    result->points[i].preset = list->points[i].preset;
    result->points[i].dwell = list->points[i].dwell;
    result->points[i].speed = list->points[i].speed;
  }
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// ---- Record search -----------------------------------------------------------------------

BRN_API BRN_LONG BRN_STDCALL BRN_FindFile(BRN_LONG userId, BRN_LONG channel, BRN_DWORD fileType,
                                          BRN_TIME* start, BRN_TIME* end) {
  Call call("BRN_FindFile", num(userId) + " channel=" + num(channel) + " type=" + num(fileType) +
                                " from=" + timeText(start) + " to=" + timeText(end));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  const auto from = toDateTime(start);
  const auto to = toDateTime(end);
  if (!from || !to || channel < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  const auto reply = session->request<wire::Op::findOpen>(
      wire::FindQuery{static_cast<std::uint32_t>(channel), fileType, *from, *to});
  const auto ref =
      reply.ok() ? wire::decodeResponse<wire::Op::findOpen>(reply.payload) : std::nullopt;
  if (!ref) return call.fail(reply.ok() ? BRN_NETWORK_FAIL_CONNECT : errorOf(reply), BRN_LONG{-1});
  setLastError(BRN_NOERROR);
  return call.done(rt->addFind({session, ref->stream}));
}

BRN_API BRN_LONG BRN_STDCALL BRN_FindNextFile(BRN_LONG findHandle, BRN_FINDDATA* data) {
  // Not traced: polled every few milliseconds while the device searches.
  auto rt = currentRuntime();
  if (!rt) return -1;
  const auto find = rt->find(findHandle);
  if (!find) {
    setLastError(BRN_INVALID_HANDLE);
    return -1;
  }
  if (!data) {
    setLastError(BRN_PARAMETER_ERROR);
    return -1;
  }
  const auto reply = find->session->request<wire::Op::findNext>(wire::StreamRef{find->wireId});
  const auto next =
      reply.ok() ? wire::decodeResponse<wire::Op::findNext>(reply.payload) : std::nullopt;
  if (!next) {
    setLastError(reply.ok() ? BRN_NETWORK_FAIL_CONNECT : errorOf(reply));
    return BRN_FILE_EXCEPTION;
  }
  setLastError(BRN_NOERROR);
  if (next->status == wire::FindStatus::found) {
    const auto& e = next->entry;
    std::memset(data, 0, sizeof *data);
    std::memcpy(data->fileName, e.name.data(), std::min(e.name.size(), sizeof data->fileName - 1));
    data->startTime = fromDateTime(e.start);
    data->stopTime = fromDateTime(e.stop);
    data->fileSize = static_cast<BRN_DWORD>(std::min<std::uint64_t>(e.size, 0xFFFFFFFFu));
    data->fileType = static_cast<BRN_BYTE>(e.type);
    data->locked = e.locked;
  }
  return lookup(kFindStatuses, next->status).value_or(BRN_FILE_EXCEPTION);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_FindClose(BRN_LONG findHandle) {
  Call call("BRN_FindClose", num(findHandle));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  const auto find = rt->takeFind(findHandle);
  if (!find) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  // The reply is ignored because the handle is already gone on our side: closing succeeds even
  // when the device can't be reached.
  find->session->request<wire::Op::findClose>(wire::StreamRef{find->wireId});
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

// ---- Playback and download ---------------------------------------------------------------

BRN_API BRN_LONG BRN_STDCALL BRN_PlayBackByName(BRN_LONG userId, const char* fileName, BRN_LONG) {
  Call call("BRN_PlayBackByName", num(userId) + " " + (fileName ? fileName : "null"));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  if (!fileName) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  // No data callback is set at opening; the caller registers it afterwards with
  // BRN_SetPlayDataCallBack on the returned handle.
  return openStream<wire::Op::playByName>(call, *rt, rt->newStream(Stream::Kind::playback, session),
                                          wire::FileName{fileName});
}

BRN_API BRN_LONG BRN_STDCALL BRN_PlayBackByTime(BRN_LONG userId, BRN_LONG channel, BRN_TIME* start,
                                                BRN_TIME* end, BRN_LONG) {
  Call call("BRN_PlayBackByTime", num(userId) + " channel=" + num(channel) +
                                      " from=" + timeText(start) + " to=" + timeText(end));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  const auto from = toDateTime(start);
  const auto to = toDateTime(end);
  if (!from || !to || channel < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  return openStream<wire::Op::playByTime>(
      call, *rt, rt->newStream(Stream::Kind::playback, session),
      wire::TimeSpanQuery{static_cast<std::uint32_t>(channel), *from, *to});
}

BRN_API BRN_LONG BRN_STDCALL BRN_GetFileByName(BRN_LONG userId, const char* fileName,
                                               const char* savedPath) {
  Call call("BRN_GetFileByName", num(userId) + " " + (fileName ? fileName : "null") + " -> " +
                                     (savedPath ? savedPath : "null"));
  std::shared_ptr<Runtime> rt;
  auto session = sessionOf(userId, &rt);
  if (!session) return call.done(BRN_LONG{-1});
  if (!fileName || !savedPath || !*savedPath) return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  auto stream = rt->newStream(Stream::Kind::download, session);
  if (!stream->openFile(savedPath)) {
    endLocally(*rt, stream);
    return call.fail(BRN_PARAMETER_ERROR, BRN_LONG{-1});
  }
  const BRN_LONG handle =
      openStream<wire::Op::downloadOpen>(call, *rt, stream, wire::FileName{fileName});
  if (handle < 0) std::remove(savedPath);  // refused: leave no empty file behind
  return handle;
}

BRN_API BRN_BOOL BRN_STDCALL BRN_SetPlayDataCallBack(BRN_LONG playHandle,
                                                     BRN_PlayDataCallback callback, void* user) {
  Call call("BRN_SetPlayDataCallBack", num(playHandle) + (callback ? " set" : " cleared"));
  auto rt = currentRuntime();
  if (!rt) return call.done(BRN_BOOL{0});
  auto stream = rt->stream(Stream::Kind::playback, playHandle);
  if (!stream) return call.fail(BRN_INVALID_HANDLE, BRN_BOOL{0});
  stream->setDataCallback(callback, user);
  setLastError(BRN_NOERROR);
  return call.done(BRN_BOOL{1});
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PlayBackControlEx(BRN_LONG playHandle, BRN_DWORD code, void* in,
                                                   BRN_DWORD inLength, void*, BRN_DWORD*) {
  BRN_DWORD value = 0;
  if (in && inLength >= sizeof value) std::memcpy(&value, in, sizeof value);
  Call call("BRN_PlayBackControlEx",
            num(playHandle) + " code=" + num(code) + " value=" + num(value));
  return playControl(call, playHandle, code, value);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_PlayBackControl(BRN_LONG playHandle, BRN_DWORD code,
                                                 BRN_DWORD inValue, BRN_DWORD*) {
  Call call("BRN_PlayBackControl",
            num(playHandle) + " code=" + num(code) + " value=" + num(inValue));
  return playControl(call, playHandle, code, inValue);
}

BRN_API int BRN_STDCALL BRN_GetDownloadPos(BRN_LONG downloadHandle) {
  Call call("BRN_GetDownloadPos", num(downloadHandle));
  auto rt = currentRuntime();
  if (!rt) return call.done(-1);
  auto stream = rt->stream(Stream::Kind::download, downloadHandle);
  if (!stream) return call.fail(BRN_INVALID_HANDLE, -1);
  // Read once, so the test and the result use the same number even if a block arrives in between.
  // A finished download still reports 100 after its connection has ended; one that stopped at 60
  // fails with -1.
  const int position = stream->position.load();
  // A transfer whose connection ended before it completed goes no further.
  if (stream->dead && position < 100) return call.fail(BRN_NETWORK_FAIL_CONNECT, -1);
  setLastError(BRN_NOERROR);
  return call.done(position);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_StopPlayBack(BRN_LONG playHandle) {
  return stopByHandle<wire::Op::playClose>("BRN_StopPlayBack", Stream::Kind::playback, playHandle);
}

BRN_API BRN_BOOL BRN_STDCALL BRN_StopGetFile(BRN_LONG downloadHandle) {
  return stopByHandle<wire::Op::downloadClose>("BRN_StopGetFile", Stream::Kind::download,
                                               downloadHandle);
}

// ---- Configuration -----------------------------------------------------------------------

BRN_API BRN_BOOL BRN_STDCALL BRN_SetDeviceConfig(BRN_LONG userId, BRN_DWORD command,
                                                 BRN_LONG channel, void* buffer, BRN_DWORD size) {
  Call call("BRN_SetDeviceConfig", num(userId) + " command=" + num(command) +
                                       " channel=" + num(channel) + " size=" + num(size));
  auto session = sessionOf(userId);
  if (!session) return call.done(BRN_BOOL{0});
  if (!buffer || channel < 0) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  if (command == BRN_SET_TIMECFG) {
    if (size < sizeof(BRN_TIME)) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
    BRN_TIME t;
    std::memcpy(&t, buffer, sizeof t);
    const auto time = toDateTime(&t);
    if (!time) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
    return simpleRequest<wire::Op::timeSet>(call, session, wire::TimeValue{*time});
  }
  if (size > wire::kMaxFrameSize / 2) return call.fail(BRN_PARAMETER_ERROR, BRN_BOOL{0});
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return simpleRequest<wire::Op::configSet>(
      call, session,
      wire::ConfigBlock{command, static_cast<std::uint32_t>(channel), {bytes, bytes + size}});
}
