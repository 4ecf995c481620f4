#include "runtime.h"

#include <cstdlib>
#include <cstring>

#include "qorv_media/stream_head.h"

namespace qorv::brn {

namespace {

constexpr unsigned kIoThreads = 2;
// Callbacks of every login share these; a login's callbacks still come one at a time
// and in order.
constexpr unsigned kCallbackThreads = 4;

// The alarm records of the two message kinds the SDK delivers; any other kind of
// message carries the second layout.
std::vector<char> alarmRecord(const wire::AlarmEvent& e) {
  if (e.message == BRN_COMM_ALARM) {
    // Starts zeroed, so a short list leaves the remaining entries at zero, while a long one is
    // cut: of 20 channels the first 16 are copied.
    BRN_ALARMINFO r{};
    r.alarmType = e.alarmType;
    r.alarmInputNumber = e.inputNumber;
    for (std::size_t i = 0; i < 4 && i < e.outputs.size(); ++i) r.alarmOutputs[i] = e.outputs[i];
    for (std::size_t i = 0; i < 16 && i < e.channels.size(); ++i) r.channel[i] = e.channels[i];
    for (std::size_t i = 0; i < 16 && i < e.disks.size(); ++i) r.diskNumber[i] = e.disks[i];
    const char* p = reinterpret_cast<const char*>(&r);
    return {p, p + sizeof r};
  }
  BRN_ALARMINFO_V30 r{};
  r.alarmType = e.alarmType;
  r.alarmInputNumber = e.inputNumber;
  // sizeof serves as the element count here, which holds only while these arrays have one-byte
  // elements.
  for (std::size_t i = 0; i < sizeof r.alarmOutputs && i < e.outputs.size(); ++i)
    r.alarmOutputs[i] = e.outputs[i];
  for (std::size_t i = 0; i < sizeof r.channel && i < e.channels.size(); ++i)
    r.channel[i] = static_cast<BRN_BYTE>(e.channels[i]);
  for (std::size_t i = 0; i < sizeof r.diskNumber && i < e.disks.size(); ++i)
    r.diskNumber[i] = e.disks[i];
  const char* p = reinterpret_cast<const char*>(&r);
  return {p, p + sizeof r};
}

}  // namespace

// ---- Stream ------------------------------------------------------------------------------

void Stream::setDataCallback(BRN_RealDataCallback callback, void* user) {
  // Callback and user pointer change together, so deliver() never pairs one with the other's
  // predecessor. A frame that has already copied the old pair may still use it.
  std::lock_guard lock(mutex_);
  data_ = callback;
  user_ = user;
}

void Stream::setVoiceCallback(BRN_VoiceDataCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  voice_ = callback;
  user_ = user;
}

void Stream::deliver(std::uint32_t block, std::uint8_t flags, std::span<const std::uint8_t> bytes) {
  BRN_RealDataCallback data = nullptr;
  BRN_VoiceDataCallback voice = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Example: with nextBlock_ at 5, block 8 adds 3 to lost and moves nextBlock_ to 9. If block 6
    // then arrives, it counts as out of order, and neither lost nor nextBlock_ is taken back.
    if (block == nextBlock_) {
      ++nextBlock_;
    } else if (block > nextBlock_) {
      stats_.lost += block - nextBlock_;
      nextBlock_ = block + 1;
    } else {
      ++stats_.outOfOrder;
    }
    const bool head = flags & wire::kFlagStreamHead;
    if (head) {
      ++stats_.heads;
    } else {
      ++stats_.blocks;
      stats_.bytes += bytes.size();
    }
    // Written under mutex_, so closeFile() on another thread cannot close the file in the middle
    // of an append. Downloads never reach a user callback.
    if (kind == Kind::download) {
      if (!file_.append(bytes)) traceCall("download.error", "cannot write the file", handle);
      return;
    }
    data = data_;
    voice = voice_;
    user = user_;
  }
  if (kind == Kind::talk) {
    if (voice)
      gate.run([&] {
        voice(handle, reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())),
              static_cast<BRN_DWORD>(bytes.size()), 1, user);
      });
    return;
  }
  if (data) {
    const BRN_DWORD type = (flags & wire::kFlagStreamHead) ? BRN_SYSHEAD : BRN_STREAMDATA;
    // mutex_ is free by now, so the callback may call back into methods that lock this stream. The
    // bytes are passed without a copy.
    gate.run([&] {
      data(handle, type, const_cast<BRN_BYTE*>(bytes.data()), static_cast<BRN_DWORD>(bytes.size()),
           user);
    });
  }
}

void Stream::finished() {
  {
    std::lock_guard lock(mutex_);
    stats_.ended = true;
    if (kind != Kind::download) return;
    if (!file_.close()) return;  // stopped, or the file broke: the download never completes
  }
  // Stored only after the file has closed, so a host that polls the position and reads 100 finds
  // the file complete.
  position.store(100);
}

bool Stream::openFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  return file_.open(path);
}

void Stream::closeFile() {
  std::lock_guard lock(mutex_);
  file_.close();
}

void Stream::restarted() {
  std::lock_guard lock(mutex_);
  // Counting starts over with the new wire stream. If nextBlock_ stayed at 500, new blocks 0 to
  // 499 would all count as out of order. The other counters carry on, and blocks missed during the
  // outage are not added to lost.
  nextBlock_ = 0;
  ++stats_.reopened;
}

testing::StreamStats Stream::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// ---- Session -----------------------------------------------------------------------------

Session::Session(Runtime& runtime, std::string address, std::uint16_t port, std::string user,
                 std::string password)
    : DeviceSession(runtime.threads(), "brnetsdk", std::move(address), port, std::move(user),
                    std::move(password), -1),
      runtime_(runtime) {}

sdk_client::LinkTiming Session::timing() const {
  const Settings s = runtime_.settings();
  // Each try has the whole connect time, as BRN_SetConnectTime gives it; logins wait
  // for their answers as long.
  const auto connect = std::chrono::milliseconds(s.connectWaitMs);
  return {connect,
          s.connectTries,
          connect,
          runtime_.receiveTimeout(),
          std::chrono::milliseconds(s.reconnectMs),
          s.reconnect};
}

void Session::trace(const char* event, std::string detail, std::int64_t result) {
  traceCall(event, std::move(detail), result);
}

bool Session::login(wire::DeviceInfo& info) {
  LoginFailure failure;
  const auto device = DeviceSession::login(failure);
  if (device) {
    info = *device;
    return true;
  }
  if (failure.transport == sdk_client::Transport::timeout)
    setLastError(BRN_NETWORK_RECV_TIMEOUT);
  else if (!failure.connected || failure.transport != sdk_client::Transport::ok ||
           failure.status == wire::kStatusOk)
    setLastError(BRN_NETWORK_FAIL_CONNECT);
  else
    setLastError(failure.status);
  if (!failure.connected) traceCall("login.connect", endpoint() + " failed", -1);
  return false;
}

void Session::onAlarm(const wire::AlarmEvent& event) {
  runtime_.deliverMessage(static_cast<BRN_LONG>(event.message), address(), alarmRecord(event));
}

void Session::onStreamFrame(const std::shared_ptr<sdk_client::SdkStream>& base,
                            wire::FrameKind kind, std::uint32_t value, std::uint8_t flags,
                            std::span<const std::uint8_t> bytes) {
  const auto stream = std::static_pointer_cast<Stream>(base);
  switch (kind) {
    case wire::FrameKind::streamData: stream->deliver(value, flags, bytes); return;
    case wire::FrameKind::streamEnd: stream->finished(); return;
    case wire::FrameKind::progress:
      if (!stream->stats().ended) stream->position.store(static_cast<std::int32_t>(value));
      return;
    default: return;
  }
}

// Live views come back under their old handles; everything else ends with the connection.
bool Session::keepsAcrossReconnect(const sdk_client::SdkStream& stream) const {
  return static_cast<const Stream&>(stream).kind == Stream::Kind::live;
}

void Session::reopen(sdk_client::WireClient& client,
                     const std::vector<std::shared_ptr<sdk_client::SdkStream>>& kept,
                     std::chrono::milliseconds deadline) {
  for (const auto& base : kept) {
    const auto stream = std::static_pointer_cast<Stream>(base);
    if (stream->dead) continue;
    // Routed from the answer on, so the new stream head is not missed.
    const auto reply = client.request<wire::Op::liveOpen>(
        wire::ChannelStream{stream->channel, std::uint8_t(stream->substream)}, deadline,
        [this, stream](const sdk_client::Reply& r) {
          const auto ref =
              r.ok() ? wire::decodeResponse<wire::Op::liveOpen>(r.payload) : std::nullopt;
          if (!ref) return;
          stream->restarted();
          stream->wireId = ref->stream;
          attach(stream);
        });
    if (!reply.ok()) stream->dead = true;
  }
}

// ---- Runtime -----------------------------------------------------------------------------

Runtime::Runtime() : threads_(kIoThreads, kCallbackThreads) {
  if (const char* env = std::getenv("QORV_BRN_RECV_TIMEOUT_MS"))
    if (const long ms = std::strtol(env, nullptr, 10); ms > 0)
      receiveTimeout_ = std::chrono::milliseconds(ms);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown() {
  if (threads_.onOwnThread()) return false;
  if (!threads_.beginShutdown()) return true;
  // Sessions are copied out so that logout runs without mutex_, which callbacks and reconnects may
  // need in order to finish.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : users_.items()) sessions.push_back(s);
  }
  for (const auto& s : sessions) s->logout(false);
  for (const auto& s : sessions) s->stopCallbacks();
  {
    std::lock_guard lock(mutex_);
    // closeFile() takes Stream::mutex_ while Runtime::mutex_ is held. Code holding a stream's
    // mutex must therefore not take the runtime's, or the two can deadlock.
    for (auto* table : {&lives_, &plays_, &talks_})
      for (auto& [h, stream] : table->items()) {
        stream->gate.close();
        stream->closeFile();
      }
    users_ = {};
    alarms_ = {};
    lives_ = {};
    plays_ = {};
    talks_ = {};
    finds_ = {};
  }
  // Sessions were built on these threads, so the references held here go before the threads
  // finish.
  sessions.clear();
  threads_.finishShutdown();
  return true;
}

Settings Runtime::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Runtime::setConnectTime(std::uint32_t waitMs, std::uint32_t tries) {
  std::lock_guard lock(mutex_);
  settings_.connectWaitMs = waitMs;
  settings_.connectTries = tries;
}

void Runtime::setReconnect(std::uint32_t intervalMs, bool enable) {
  std::lock_guard lock(mutex_);
  settings_.reconnectMs = intervalMs;
  settings_.reconnect = enable;
}

std::chrono::milliseconds Runtime::receiveTimeout() const {
  // A positive override wins over both the default and the environment value.
  if (const auto forced = receiveTimeoutOverride(); forced.count() > 0) return forced;
  std::lock_guard lock(mutex_);
  return receiveTimeout_;
}

void Runtime::deliverMessage(BRN_LONG type, const std::string& address, std::vector<char> data) {
  // The callback gets a writable copy of the address, and a vector adds no terminator of its own.
  // Both buffers end with this call.
  std::vector<char> text(address.begin(), address.end());
  text.push_back('\0');
  message_.call(type, text.data(), data.data(), static_cast<BRN_DWORD>(data.size()));
}

BRN_LONG Runtime::addUser(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  return users_.add(std::move(session));
}

std::shared_ptr<Session> Runtime::user(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  auto* s = users_.find(id);
  // Returns a shared reference, so the session outlives its table entry if another thread takes
  // the id meanwhile.
  return s ? *s : nullptr;
}

std::shared_ptr<Session> Runtime::takeUser(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  // When two threads take the same id, one gets the session and the other gets null.
  return users_.take(id).value_or(nullptr);
}

BRN_LONG Runtime::addAlarm(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  return alarms_.add(std::move(session));
}

std::shared_ptr<Session> Runtime::takeAlarm(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  return alarms_.take(id).value_or(nullptr);
}

BRN_LONG Runtime::addFind(Find find) {
  std::lock_guard lock(mutex_);
  return finds_.add(std::move(find));
}

std::optional<Find> Runtime::find(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  auto* f = finds_.find(id);
  // Copied, because a pointer into the table is only good while the lock is held.
  return f ? std::optional<Find>(*f) : std::nullopt;
}

std::optional<Find> Runtime::takeFind(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  return finds_.take(id);
}

// Takes no lock itself: the caller must hold mutex_ for as long as it uses the returned table.
HandleTable<std::shared_ptr<Stream>>& Runtime::table(Stream::Kind kind) {
  switch (kind) {
    case Stream::Kind::live: return lives_;
    case Stream::Kind::talk: return talks_;
    default: return plays_;
  }
}

std::shared_ptr<Stream> Runtime::newStream(Stream::Kind kind, std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  auto& t = table(kind);
  // Reserve the lowest free number first, then put the stream that carries it there.
  const BRN_LONG handle = t.add(nullptr);
  // Stream::handle is const, so the number has to exist first. The lock hides the empty entry from
  // other threads. With 0, 1 and 3 in use, the new stream gets 2.
  auto stream = std::make_shared<Stream>(kind, handle, std::move(session));
  *t.find(handle) = stream;
  return stream;
}

std::shared_ptr<Stream> Runtime::stream(Stream::Kind kind, BRN_LONG handle) {
  std::lock_guard lock(mutex_);
  auto* s = table(kind).find(handle);
  if (!s || !*s) return nullptr;
  // Playbacks and downloads share a table; each call names which it means.
  if (kind == Stream::Kind::playback || kind == Stream::Kind::download)
    if ((*s)->kind != kind) return nullptr;
  return *s;
}

std::shared_ptr<Stream> Runtime::takeStream(Stream::Kind kind, BRN_LONG handle) {
  std::lock_guard lock(mutex_);
  auto& t = table(kind);
  auto* s = t.find(handle);
  // The kind is checked before anything is removed, so stopping playback 2 when 2 is a download
  // leaves the download in place.
  if (!s || !*s || (*s)->kind != kind) return nullptr;
  return t.take(handle).value_or(nullptr);
}

std::shared_ptr<Stream> Runtime::recordingStream(BRN_LONG handle) {
  std::lock_guard lock(mutex_);
  auto* s = plays_.find(handle);
  return s ? *s : nullptr;
}

}  // namespace qorv::brn
