#include "runtime.h"

#include <cstring>
#include <thread>

#include "devsim/wire/stream_head.h"
#include "tables.h"

namespace qorv::cmn {

namespace {

// Queued callback data above which the connection stops reading from the device.
constexpr std::size_t kQueueHigh = 8u << 20;
constexpr std::size_t kQueueLow = 2u << 20;
constexpr unsigned kIoThreads = 2;
// A stream's first blocks wait this long for their consumer to take them (it may still
// be setting up for the handle it was just given); later refusals drop the block.
constexpr auto kFirstBlockWait = std::chrono::milliseconds(1000);
constexpr auto kRefusedRetry = std::chrono::milliseconds(5);
constexpr std::int32_t kProgressFailed = -2;

std::string endpointText(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// The message buffer of an alarm: one byte per channel slot (per disk for disk alarms
// that name no channel).
std::vector<char> alarmBuffer(const wire::AlarmEvent& e) {
  std::vector<char> out;
  if (!e.channels.empty()) {
    for (const std::int32_t v : e.channels) out.push_back(static_cast<char>(v & 0xFF));
  } else {
    for (const std::uint8_t v : e.disks) out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

// ---- Stream ------------------------------------------------------------------------------

void Stream::setData(CmnStreamDataCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  data_ = callback;
  dataUser_ = user;
  dataSet_ = true;
}

void Stream::replaceData(CmnStreamDataCallback callback, void* user) {
  gate.close();  // the old callback is not running once this returns
  setData(callback, user);
  gate.reopen();
}

void Stream::setPosition(CmnPlayPosCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  position_ = callback;
  positionUser_ = user;
}

void Stream::setTalk(CmnTalkDataCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  talk_ = callback;
  talkUser_ = user;
}

void Stream::setProgress(CmnDownloadProgressCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  progress_ = callback;
  progressUser_ = user;
}

void Stream::setSize(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  size_ = bytes;
}

void Stream::setDuration(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  duration_ = seconds;
}

int Stream::seekPercent(CMN_DWORD seconds, CMN_DWORD bytes) const {
  std::lock_guard lock(mutex_);
  std::uint64_t percent = 0;
  if (seconds > 0 && duration_ > 0)
    percent = std::uint64_t(seconds) * 100 / static_cast<std::uint64_t>(duration_);
  else if (seconds == 0 && bytes > 0 && size_ > 0)
    percent = std::uint64_t(bytes) * 100 / size_;
  return static_cast<int>(std::min<std::uint64_t>(percent, 100));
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

void Stream::end() {
  dead = true;
  session->detach(shared_from_this());
  gate.close();
  closeFile();
}

void Stream::deliverData(CmnStreamDataCallback callback, void* user, CMN_DWORD type,
                         const std::vector<std::uint8_t>& bytes) {
  auto* data = const_cast<CMN_BYTE*>(bytes.data());
  const auto size = static_cast<CMN_DWORD>(bytes.size());
  // Refused blocks are offered again only in the stream's first moments, while nothing
  // was taken yet: the consumer may not know the handle it was just given. Afterwards
  // (or once that time is up) a refusal drops the block.
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!offering_) {
      offering_ = true;
      offerUntil_ = now + kFirstBlockWait;
    }
    until = accepted_ ? now : offerUntil_;
  }
  for (;;) {
    int taken = 0;
    if (!gate.run([&] { taken = callback(handle, type, data, size, user); })) return;
    if (taken != 0) {
      std::lock_guard lock(mutex_);
      accepted_ = true;
      return;
    }
    if (dead || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kRefusedRetry);
  }
}

CmnStreamDataCallback Stream::dataCallbackForFirstBlocks(void*& user) {
  // A consumer that opens a live view or a playback gives its data callback only once it
  // holds the handle (ordinal 20 after the open), while the device already sends: the
  // first blocks wait for it as they wait for a consumer that refuses them.
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!offering_) {
    offering_ = true;
    offerUntil_ = now + kFirstBlockWait;
  }
  while (!dataSet_ && !accepted_ && !dead && std::chrono::steady_clock::now() < offerUntil_) {
    lock.unlock();
    std::this_thread::sleep_for(kRefusedRetry);
    lock.lock();
  }
  user = dataUser_;
  return data_;
}

void Stream::deliver(std::uint8_t flags, const std::vector<std::uint8_t>& bytes) {
  const bool head = (flags & wire::kFlagStreamHead) != 0;
  if (kind == Kind::talk) {
    CmnTalkDataCallback talk;
    void* user;
    {
      std::lock_guard lock(mutex_);
      talk = talk_;
      user = talkUser_;
    }
    if (talk && !head)
      gate.run([&] {
        talk(handle, reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())),
             static_cast<CMN_DWORD>(bytes.size()), ::cmn::testing::kTalkFromDevice, user);
      });
    return;
  }
  if (kind == Kind::download) {
    CmnDownloadProgressCallback progress;
    void* user;
    std::int32_t total = 0, position = 0;
    bool failedNow = false;
    {
      std::lock_guard lock(mutex_);
      if (file_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        std::fclose(file_);
        file_ = nullptr;
        fileFailed_ = failedNow = true;
      }
      received_ += bytes.size();
      progress = progress_;
      user = progressUser_;
      total = static_cast<std::int32_t>(std::min<std::uint64_t>(size_, INT32_MAX));
      position = static_cast<std::int32_t>(std::min<std::uint64_t>(received_, size_));
      if (fileFailed_) position = kProgressFailed;
      if (fileFailed_ && !failedNow) progress = nullptr;  // the failure was reported once
    }
    if (failedNow) traceCall(0, "download.error", "cannot write the file", handle);
    if (progress) gate.run([&] { progress(handle, total, position, user); });
    return;
  }
  CmnStreamDataCallback data;
  void* dataUser;
  CmnPlayPosCallback position;
  void* positionUser;
  CMN_DWORD total = 0, at = 0;
  {
    std::lock_guard lock(mutex_);
    received_ += bytes.size();
    data = data_;
    dataUser = dataUser_;
    position = position_;
    positionUser = positionUser_;
    total = static_cast<CMN_DWORD>(std::min<std::uint64_t>(size_, UINT32_MAX));
    at = static_cast<CMN_DWORD>(std::min<std::uint64_t>(received_, size_));
  }
  if (!data && (kind == Kind::live || kind == Kind::play)) data = dataCallbackForFirstBlocks(dataUser);
  if (data) deliverData(data, dataUser, head ? ::cmn::testing::kDataHead : ::cmn::testing::kDataStream, bytes);
  if (kind == Kind::play && position) gate.run([&] { position(handle, total, at, positionUser); });
}

void Stream::finished() {
  CmnDownloadProgressCallback progress = nullptr;
  void* progressUser = nullptr;
  CmnPlayPosCallback position = nullptr;
  void* positionUser = nullptr;
  std::uint64_t size = 0, received = 0;
  {
    std::lock_guard lock(mutex_);
    size = size_;
    received = received_;
    if (kind == Kind::download) {
      if (file_) {
        std::fclose(file_);
        file_ = nullptr;
        progress = progress_;
        progressUser = progressUser_;
      }
    } else if (kind == Kind::play) {
      position = position_;
      positionUser = positionUser_;
    }
  }
  traceCall(0, "stream.end", "handle " + std::to_string(handle), static_cast<std::int64_t>(received));
  // The end reports everything as done, once, whatever the last block reported.
  const auto total = static_cast<std::int32_t>(std::min<std::uint64_t>(size, INT32_MAX));
  if (progress && received != size) gate.run([&] { progress(handle, total, total, progressUser); });
  if (position)
    gate.run([&] {
      position(handle, static_cast<CMN_DWORD>(total), static_cast<CMN_DWORD>(total), positionUser);
    });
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
  const Timing t = runtime_.timing();
  auto c = wire::WireClient::connect(runtime_.io(), address_, port_,
                                     std::chrono::milliseconds(t.connectMs), "cmnetsdk", error);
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

std::optional<wire::DeviceInfo> Session::login(int& loginError) {
  wire::Transport transport = wire::Transport::unreachable;
  if (!connect(transport)) {
    loginError = transport == wire::Transport::timeout ? ::cmn::kErrTimeout : ::cmn::kErrUnreachable;
    traceCall(0, "login.connect", endpointText(address_, port_) + " failed", -1);
    return std::nullopt;
  }
  const auto reply = client()->request(wire::Op::login, wire::Credentials{user_, password_},
                                       std::chrono::milliseconds(runtime_.timing().receiveMs));
  auto info = reply.ok() ? wire::decode<wire::DeviceInfo>(reply.payload) : std::nullopt;
  if (!info) {
    if (reply.transport == wire::Transport::timeout)
      loginError = ::cmn::kErrTimeout;
    else if (reply.transport != wire::Transport::ok)
      loginError = ::cmn::kErrUnreachable;
    else
      loginError = reply.status == wire::kStatusOk ? ::cmn::kErrOther : loginErrorOf(reply.status);
    ending_ = true;
    if (auto c = client()) c->close("login failed");
    return std::nullopt;
  }
  return info;
}

void Session::logout(bool tellDevice) {
  ending_ = true;
  wake_.notify_all();
  if (auto c = client()) {
    if (tellDevice) c->request(wire::Op::logout, std::chrono::milliseconds(runtime_.timing().receiveMs));
    c->close(tellDevice ? "logged out" : "SDK cleanup");
  }
  std::lock_guard lock(mutex_);
  client_.reset();
  for (auto& [id, stream] : streams_) stream->dead = true;
  streams_.clear();
}

wire::Reply Session::request(wire::Op op, std::span<const std::uint8_t> payload,
                             std::chrono::milliseconds deadline,
                             wire::WireClient::AnswerHook onAnswer) {
  const auto c = client();
  if (!c) return {wire::Transport::unreachable, 0, {}};
  if (deadline.count() <= 0) deadline = std::chrono::milliseconds(runtime_.timing().receiveMs);
  return c->request(op, payload, deadline, std::move(onAnswer));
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
    if (!event || !armed_.load()) return;
    auto buffer = alarmBuffer(*event);
    const std::size_t size = buffer.size();
    dispatcher_.post(
        [self = shared_from_this(), command = static_cast<CMN_LONG>(event->message),
         buffer = std::move(buffer)]() mutable {
          self->runtime_.deliverMessage(command, self->loginHandle_, std::move(buffer));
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
          [stream, flags = frame.header.flags,
           bytes = std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end())] {
            if (!stream->dead) stream->deliver(flags, bytes);
          },
          frame.payload.size());
      return;
    case FrameKind::streamEnd:
      dispatcher_.post([stream] {
        if (!stream->dead) stream->finished();
      });
      return;
    default:
      return;  // the device's own download positions: this library counts bytes itself
  }
}

void Session::onLost(const std::shared_ptr<wire::WireClient>& lost, const std::string& reason) {
  bool startLoop = false;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (lost != client_) return;  // an old connection
    client_.reset();
    for (auto& [id, stream] : streams_) stream->dead = true;
    streams_.clear();
    tell = !ending_;
    if (!ending_ && !reconnecting_ && runtime_.timing().reconnect && !runtime_.stopping()) {
      reconnecting_ = true;
      startLoop = true;
    }
  }
  traceCall(0, "connection.lost", endpointText(address_, port_) + ": " + reason, loginHandle_);
  if (tell)
    dispatcher_.post([self = shared_from_this()] {
      self->runtime_.deliverDisconnect(self->loginHandle_, self->address_, self->port_);
    });
  if (startLoop) dispatcher_.post([self = shared_from_this()] { self->reconnectLoop(); });
}

void Session::reconnectLoop() {
  for (int attempt = 1;; ++attempt) {
    const Timing t = runtime_.timing();
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(t.reconnectMs),
                     [&] { return ending_.load() || runtime_.stopping(); });
      if (ending_ || runtime_.stopping() || !t.reconnect) {
        reconnecting_ = false;
        return;
      }
    }
    traceCall(0, "reconnect.attempt", endpointText(address_, port_) + " #" + std::to_string(attempt),
              loginHandle_);
    std::string reason;
    if (reestablish(reason)) {
      traceCall(0, "reconnect.ok", endpointText(address_, port_), loginHandle_);
      return;
    }
    traceCall(0, "reconnect.failed", endpointText(address_, port_) + ": " + reason, loginHandle_);
  }
}

bool Session::reestablish(std::string& reason) {
  const auto deadline = std::chrono::milliseconds(runtime_.timing().receiveMs);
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
  if (armed_.load() && !c->request(wire::Op::alarmSubscribe, deadline).ok())
    return fail("alarms refused");
  std::lock_guard lock(mutex_);
  if (client_ != c) {
    reason = "connection lost again";
    return false;
  }
  reconnecting_ = false;
  return true;
}

// ---- DeviceSearch ------------------------------------------------------------------------

DeviceSearch::DeviceSearch(CmnDeviceFoundCallback callback, void* user, std::uint16_t port)
    : callback_(callback),
      user_(user),
      target_(asio::ip::address_v4::loopback(), port),
      socket_(io_),
      timer_(io_) {}

DeviceSearch::~DeviceSearch() { stop(); }

bool DeviceSearch::start() {
  asio::error_code ec;
  socket_.open(asio::ip::udp::v4(), ec);
  if (!ec) socket_.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return false;
  receive();
  probe();
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void DeviceSearch::stop() {
  asio::post(io_, [this] {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  });
  io_.stop();
  if (thread_.joinable() && !onOwnThread()) thread_.join();
}

bool DeviceSearch::onOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void DeviceSearch::probe() {
  // Probes repeat while the search runs, as on a network where datagrams get lost;
  // a device answers every probe.
  constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
  auto datagram = std::make_shared<std::vector<std::uint8_t>>();
  wire::appendFrame(*datagram, {wire::FrameKind::discoveryProbe, 0, 0, 0, 0},
                    wire::encode(wire::DiscoveryProbe{"calmoth"}));
  socket_.async_send_to(asio::buffer(*datagram), target_,
                        [datagram](const asio::error_code&, std::size_t) {});
  timer_.expires_after(kProbeInterval);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) probe();
  });
}

void DeviceSearch::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [this](const asio::error_code& ec, std::size_t bytes) {
                               if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
                               if (!ec) answer(bytes);
                               receive();
                             });
}

void DeviceSearch::answer(std::size_t bytes) {
  wire::FrameView frame;
  if (wire::decodeDatagram({buffer_.data(), bytes}, frame) != wire::DecodeStatus::frame ||
      frame.header.kind != wire::FrameKind::discoveryAnswer)
    return;
  const auto a = wire::decode<wire::DiscoveryAnswer>(frame.payload);
  if (!a || !callback_) return;
  CmnDeviceRecord record;
  std::memset(&record, 0, sizeof record);
  const auto put = [](char* field, std::size_t size, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
  };
  record.version = 1;
  put(record.ipAddress, sizeof record.ipAddress, a->ipv4);
  record.port = a->port;
  put(record.deviceId, sizeof record.deviceId, a->serial);
  put(record.name, sizeof record.name, a->description.empty() ? a->name : a->description);
  put(record.macAddress, sizeof record.macAddress, a->mac);
  put(record.typeText, sizeof record.typeText, a->typeText);
  callback_(&record, user_);
}

// ---- Runtime -----------------------------------------------------------------------------

Runtime::Runtime() {
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<DeviceSearch>> searches;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, s] : sessions_) sessions.push_back(s);
    for (auto& s : retired_) sessions.push_back(s);
    for (auto& [h, s] : searches_) searches.push_back(s);
  }
  for (const auto& s : sessions)
    if (s->onOwnThread()) return false;
  for (const auto& s : searches)
    if (s->onOwnThread()) return false;
  for (const auto& t : threads_)
    if (t.get_id() == std::this_thread::get_id()) return false;
  if (stopping_.exchange(true) && threads_.empty()) return true;

  for (const auto& s : searches) s->stop();
  for (const auto& s : sessions) s->logout(false);
  for (const auto& s : sessions) s->stopThread();
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, stream] : streams_) {
      stream->dead = true;
      stream->gate.close();
      stream->closeFile();
    }
    sessions_.clear();
    streams_.clear();
    searches_.clear();
    retired_.clear();
  }
  sessions.clear();
  searches.clear();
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

Timing Runtime::timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}

void Runtime::setTiming(const CmnNetworkTiming& r) {
  std::lock_guard lock(mutex_);
  if (r.values[0] > 0) timing_.connectMs = static_cast<std::uint32_t>(r.values[0]);
  if (r.values[1] > 0) timing_.reconnectMs = static_cast<std::uint32_t>(r.values[1]);
  timing_.reconnect = r.values[2] != 0;
  if (r.values[4] > 0) timing_.receiveMs = static_cast<std::uint32_t>(r.values[4]);
}

void Runtime::setDisconnect(CmnDisconnectCallback callback, void* user) {
  disconnectGate_.close();  // no old callback runs after this returns
  {
    std::lock_guard lock(callbackMutex_);
    disconnect_ = callback;
    disconnectUser_ = user;
  }
  disconnectGate_.reopen();
}

void Runtime::setMessage(CmnMessageCallback callback, void* user) {
  messageGate_.close();
  {
    std::lock_guard lock(callbackMutex_);
    message_ = callback;
    messageUser_ = user;
  }
  messageGate_.reopen();
}

void Runtime::deliverDisconnect(CMN_LONG login, const std::string& address, std::uint16_t port) {
  CmnDisconnectCallback callback;
  void* user;
  {
    std::lock_guard lock(callbackMutex_);
    callback = disconnect_;
    user = disconnectUser_;
  }
  if (!callback) return;
  std::vector<char> text(address.begin(), address.end());
  text.push_back('\0');
  disconnectGate_.run([&] { callback(login, text.data(), port, user); });
}

void Runtime::deliverMessage(CMN_LONG command, CMN_LONG login, std::vector<char> buffer) {
  CmnMessageCallback callback;
  void* user;
  {
    std::lock_guard lock(callbackMutex_);
    callback = message_;
    user = messageUser_;
  }
  if (!callback) return;
  messageGate_.run([&] {
    callback(command, login, buffer.data(), static_cast<CMN_DWORD>(buffer.size()), 0, 0, user);
  });
}

CMN_LONG Runtime::addSession(std::shared_ptr<Session> session) {
  const CMN_LONG handle = newHandle();
  session->setLoginHandle(handle);
  std::lock_guard lock(mutex_);
  sessions_[handle] = std::move(session);
  return handle;
}

std::shared_ptr<Session> Runtime::session(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Runtime::takeSession(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(handle);
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::shared_ptr<Stream> Runtime::newStream(Stream::Kind kind, std::shared_ptr<Session> session) {
  auto stream = std::make_shared<Stream>(kind, newHandle(), std::move(session));
  std::lock_guard lock(mutex_);
  streams_[stream->handle] = stream;
  return stream;
}

std::shared_ptr<Stream> Runtime::stream(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> Runtime::takeStream(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(handle);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

CMN_LONG Runtime::addSearch(std::shared_ptr<DeviceSearch> search) {
  const CMN_LONG handle = newHandle();
  std::lock_guard lock(mutex_);
  searches_[handle] = std::move(search);
  return handle;
}

std::shared_ptr<DeviceSearch> Runtime::search(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = searches_.find(handle);
  return it == searches_.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceSearch> Runtime::takeSearch(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = searches_.find(handle);
  if (it == searches_.end()) return nullptr;
  auto s = std::move(it->second);
  searches_.erase(it);
  return s;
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

}  // namespace qorv::cmn
