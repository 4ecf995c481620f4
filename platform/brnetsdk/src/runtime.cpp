#include "runtime.h"

#include <cstdlib>
#include <cstring>

#include "devsim/wire/stream_head.h"

namespace qorv::brn {

namespace {

// Queued callback data above which the connection stops reading from the device.
constexpr std::size_t kQueueHigh = 8u << 20;
constexpr std::size_t kQueueLow = 2u << 20;
constexpr unsigned kIoThreads = 2;

std::string endpointText(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// The alarm records of the two message kinds the SDK delivers; any other kind of
// message carries the second layout.
std::vector<char> alarmRecord(const wire::AlarmEvent& e) {
  if (e.message == BRN_COMM_ALARM) {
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
  std::lock_guard lock(mutex_);
  data_ = callback;
  user_ = user;
}

void Stream::setVoiceCallback(BRN_VoiceDataCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  voice_ = callback;
  user_ = user;
}

void Stream::deliver(std::uint32_t block, std::uint8_t flags, const std::vector<std::uint8_t>& bytes) {
  BRN_RealDataCallback data = nullptr;
  BRN_VoiceDataCallback voice = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lock(mutex_);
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
    if (kind == Kind::download) {
      if (file_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        std::fclose(file_);
        file_ = nullptr;
        traceCall("download.error", "cannot write the file", handle);
      }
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
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    } else {
      return;  // stopped, or the file broke: the download never completes
    }
  }
  position.store(100);
}

bool Stream::openFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

void Stream::closeFile() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void Stream::restarted() {
  std::lock_guard lock(mutex_);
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
    : runtime_(runtime),
      address_(std::move(address)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      dispatcher_(
          kQueueHigh, kQueueLow,
          [this] {
            if (auto c = client()) c->pauseReading();
          },
          [this] {
            if (auto c = client()) c->resumeReading();
          }) {}

Session::~Session() { dispatcher_.stop(); }

std::shared_ptr<wire::WireClient> Session::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool Session::connect(wire::Transport& error) {
  // Each try has the whole connect time, as BRN_SetConnectTime gives it.
  const Settings s = runtime_.settings();
  std::shared_ptr<wire::WireClient> c;
  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(1, s.connectTries) && !c; ++attempt)
    c = wire::WireClient::connect(runtime_.io(), address_, port_,
                                  std::chrono::milliseconds(s.connectWaitMs), "brnetsdk", error);
  if (!c) return false;
  std::weak_ptr<Session> weak = weak_from_this();
  std::weak_ptr<wire::WireClient> weakClient = c;
  c->start(
      [weak](const wire::FrameView& frame) {
        if (auto s = weak.lock()) s->onPush(frame);
      },
      [weak, weakClient](const std::string& reason) {
        auto s = weak.lock();
        auto client = weakClient.lock();
        if (s && client) s->onLost(client, reason);
      });
  std::lock_guard lock(mutex_);
  client_ = std::move(c);
  return true;
}

bool Session::login(wire::DeviceInfo& info) {
  const auto deadline = std::chrono::milliseconds(runtime_.settings().connectWaitMs);
  wire::Transport transport = wire::Transport::unreachable;
  if (!connect(transport)) {
    setLastError(transport == wire::Transport::timeout ? BRN_NETWORK_RECV_TIMEOUT
                                                       : BRN_NETWORK_FAIL_CONNECT);
    traceCall("login.connect", endpointText(address_, port_) + " failed", -1);
    return false;
  }
  const auto reply = client()->request(wire::Op::login, wire::Credentials{user_, password_}, deadline);
  auto decoded = reply.ok() ? wire::decode<wire::DeviceInfo>(reply.payload) : std::nullopt;
  if (!decoded) {
    if (reply.transport == wire::Transport::timeout)
      setLastError(BRN_NETWORK_RECV_TIMEOUT);
    else if (reply.transport != wire::Transport::ok || reply.status == wire::kStatusOk)
      setLastError(BRN_NETWORK_FAIL_CONNECT);
    else
      setLastError(reply.status);
    ending_ = true;
    if (auto c = client()) c->close("login failed");
    return false;
  }
  info = *decoded;
  established_ = true;
  return true;
}

void Session::logout(bool tellDevice) {
  ending_ = true;
  wake_.notify_all();
  if (auto c = client()) {
    if (tellDevice) c->request(wire::Op::logout, runtime_.receiveTimeout());
    c->close(tellDevice ? "logged out" : "SDK cleanup");
  }
  std::lock_guard lock(mutex_);
  client_.reset();
  for (auto& [id, stream] : streams_) stream->dead = true;
  streams_.clear();
}

wire::Reply Session::request(wire::Op op, std::span<const std::uint8_t> payload,
                             wire::WireClient::AnswerHook onAnswer) {
  const auto c = client();
  if (!c) return {wire::Transport::unreachable, 0, {}};
  return c->request(op, payload, runtime_.receiveTimeout(), std::move(onAnswer));
}

bool Session::sendTalk(std::uint32_t wireStream, std::span<const std::uint8_t> bytes) {
  const auto c = client();
  return c && c->sendStream(wireStream, bytes);
}

void Session::attach(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  streams_[stream->wireId.load()] = stream;
}

void Session::detach(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it)
    if (it->second == stream) {
      streams_.erase(it);
      return;
    }
}

void Session::onPush(const wire::FrameView& frame) {
  using wire::FrameKind;
  if (frame.header.kind == FrameKind::alarm) {
    const auto event = wire::decode<wire::AlarmEvent>(frame.payload);
    if (!event || !alarms_.load()) return;
    auto record = alarmRecord(*event);
    const std::size_t size = record.size();
    dispatcher_.post(
        [self = shared_from_this(), type = static_cast<BRN_LONG>(event->message),
         record = std::move(record)]() mutable {
          self->runtime_.deliverMessage(type, self->address_, std::move(record));
        },
        size);
    return;
  }
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(frame.header.id);
    if (it == streams_.end()) return;  // closed meanwhile
    stream = it->second;
  }
  switch (frame.header.kind) {
    case FrameKind::streamData:
      dispatcher_.post(
          [stream, block = frame.header.value, flags = frame.header.flags,
           bytes = std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end())] {
            stream->deliver(block, flags, bytes);
          },
          frame.payload.size());
      return;
    case FrameKind::streamEnd:
      dispatcher_.post([stream] { stream->finished(); });
      return;
    case FrameKind::progress:
      dispatcher_.post([stream, value = static_cast<std::int32_t>(frame.header.value)] {
        if (!stream->stats().ended) stream->position.store(value);
      });
      return;
    default:
      return;
  }
}

void Session::onLost(const std::shared_ptr<wire::WireClient>& lost, const std::string& reason) {
  bool startLoop = false;
  {
    std::lock_guard lock(mutex_);
    if (lost != client_) return;  // an old connection
    client_.reset();
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second->kind == Stream::Kind::live) {
        it->second->wireId = 0;
        ++it;
      } else {
        it->second->dead = true;
        it = streams_.erase(it);
      }
    }
    if (established_ && !ending_ && !reconnecting_ && runtime_.settings().reconnect &&
        !runtime_.stopping()) {
      reconnecting_ = true;
      startLoop = true;
    }
  }
  traceCall("connection.lost", endpointText(address_, port_) + ": " + reason, userId_);
  if (startLoop) dispatcher_.post([self = shared_from_this()] { self->reconnectLoop(); });
}

void Session::reconnectLoop() {
  for (int attempt = 1;; ++attempt) {
    const Settings s = runtime_.settings();
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(s.reconnectMs),
                     [&] { return ending_.load() || runtime_.stopping(); });
      if (ending_ || runtime_.stopping() || !s.reconnect) {
        reconnecting_ = false;
        return;
      }
    }
    traceCall("reconnect.attempt", endpointText(address_, port_) + " #" + std::to_string(attempt), userId_);
    std::string reason;
    if (reestablish(reason)) {
      traceCall("reconnect.ok", endpointText(address_, port_), userId_);
      return;
    }
    traceCall("reconnect.failed", endpointText(address_, port_) + ": " + reason, userId_);
  }
}

bool Session::reestablish(std::string& reason) {
  const auto deadline = std::chrono::milliseconds(runtime_.settings().connectWaitMs);
  wire::Transport transport = wire::Transport::unreachable;
  if (!connect(transport)) {
    reason = "cannot connect";
    return false;
  }
  const auto c = client();
  if (!c) {
    reason = "connection lost again";
    return false;
  }
  const auto fail = [&](std::string why) {
    reason = std::move(why);
    c->close("reconnect failed");
    return false;
  };
  if (!c->request(wire::Op::login, wire::Credentials{user_, password_}, deadline).ok())
    return fail("login refused");
  if (alarms_.load() && !c->request(wire::Op::alarmSubscribe, deadline).ok())
    return fail("alarm channel refused");
  // Live views come back under their old handles.
  std::vector<std::shared_ptr<Stream>> lives;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, stream] : streams_) lives.push_back(stream);
    streams_.clear();
  }
  for (const auto& stream : lives) {
    if (stream->dead) continue;
    // Routed from the answer on, so the new stream head is not missed.
    const auto reply = c->request(
        wire::Op::liveOpen, wire::ChannelStream{stream->channel, std::uint8_t(stream->substream)},
        deadline, [this, stream](const wire::Reply& r) {
          const auto ref = r.ok() ? wire::decode<wire::StreamRef>(r.payload) : std::nullopt;
          if (!ref) return;
          stream->restarted();
          stream->wireId = ref->stream;
          std::lock_guard lock(mutex_);
          streams_[ref->stream] = stream;
        });
    if (!reply.ok()) stream->dead = true;
  }
  std::lock_guard lock(mutex_);
  if (client_ != c) {
    reason = "connection lost again";
    return false;
  }
  reconnecting_ = false;
  return true;
}

// ---- Runtime -----------------------------------------------------------------------------

Runtime::Runtime() {
  if (const char* env = std::getenv("QORV_BRN_RECV_TIMEOUT_MS"))
    if (const long ms = std::strtol(env, nullptr, 10); ms > 0) receiveTimeout_ = std::chrono::milliseconds(ms);
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : users_.items()) sessions.push_back(s);
    for (auto& s : retired_) sessions.push_back(s);
  }
  for (const auto& s : sessions)
    if (s->onOwnThread()) return false;
  for (const auto& t : threads_)
    if (t.get_id() == std::this_thread::get_id()) return false;
  if (stopping_.exchange(true) && threads_.empty()) return true;

  for (const auto& s : sessions) s->logout(false);
  for (const auto& s : sessions) s->stopThread();
  {
    std::lock_guard lock(mutex_);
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
    retired_.clear();
  }
  sessions.clear();
  work_.reset();
  // The sockets are closed; the io threads return once their last handlers ran.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io_.stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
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
  if (const auto forced = receiveTimeoutOverride(); forced.count() > 0) return forced;
  std::lock_guard lock(mutex_);
  return receiveTimeout_;
}

void Runtime::setMessageCallback(BRN_MessageCallback callback, void* user) {
  messageGate_.close();  // no old callback runs after this returns
  {
    std::lock_guard lock(messageMutex_);
    message_ = callback;
    messageUser_ = user;
  }
  messageGate_.reopen();
}

void Runtime::deliverMessage(BRN_LONG type, const std::string& address, std::vector<char> data) {
  BRN_MessageCallback callback;
  void* user;
  {
    std::lock_guard lock(messageMutex_);
    callback = message_;
    user = messageUser_;
  }
  if (!callback) return;
  std::vector<char> text(address.begin(), address.end());
  text.push_back('\0');
  messageGate_.run([&] {
    callback(type, text.data(), data.data(), static_cast<BRN_DWORD>(data.size()), user);
  });
}

BRN_LONG Runtime::addUser(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  return users_.add(std::move(session));
}

std::shared_ptr<Session> Runtime::user(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  auto* s = users_.find(id);
  return s ? *s : nullptr;
}

std::shared_ptr<Session> Runtime::takeUser(BRN_LONG id) {
  std::lock_guard lock(mutex_);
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
  return f ? std::optional<Find>(*f) : std::nullopt;
}

std::optional<Find> Runtime::takeFind(BRN_LONG id) {
  std::lock_guard lock(mutex_);
  return finds_.take(id);
}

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
  if (!s || !*s || (*s)->kind != kind) return nullptr;
  return t.take(handle).value_or(nullptr);
}

std::shared_ptr<Stream> Runtime::recordingStream(BRN_LONG handle) {
  std::lock_guard lock(mutex_);
  auto* s = plays_.find(handle);
  return s ? *s : nullptr;
}

void Runtime::retire(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  retired_.push_back(std::move(session));
}

void Runtime::reap() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->onOwnThread()) {
        ++it;
      } else {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      }
    }
  }
  for (const auto& s : done) s->stopThread();
}

}  // namespace qorv::brn
