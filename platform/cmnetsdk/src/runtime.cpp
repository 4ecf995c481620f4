#include "runtime.h"

#include <cstring>
#include <thread>

#include "qorv_media/stream_head.h"
#include "tables.h"

namespace qorv::cmn {

namespace {

constexpr unsigned kIoThreads = 2;
// Callbacks of every login share these; a login's callbacks still come one at a time
// and in order.
constexpr unsigned kCallbackThreads = 4;
// A live stream's first blocks wait this long for a data callback when none was given
// yet (ordinal 20 comes after the open).
constexpr auto kFirstBlockWait = std::chrono::milliseconds(1000);
// Polling step of the wait for a data callback: with a 1000 ms limit the loop makes at most about
// 200 checks.
constexpr auto kRefusedRetry = std::chrono::milliseconds(5);
// Passed as the position of a progress call, in place of a byte count, when the file could not be
// written.
constexpr std::int32_t kProgressFailed = -2;

// The message buffer of an alarm: one byte per channel slot (per disk for disk alarms
// that name no channel).
std::vector<char> alarmBuffer(const wire::AlarmEvent& e) {
  // Disks count only when no channel is named; with both lists empty the buffer is empty too. The
  // position in the buffer is the slot, so the order of the list must be kept.
  std::vector<char> out;
  if (!e.channels.empty()) {
    // Only the low byte survives: 1 stays 1, 300 becomes 44.
    for (const std::int32_t v : e.channels) out.push_back(static_cast<char>(v & 0xFF));
  } else {
    for (const std::uint8_t v : e.disks) out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

// ---- Stream ------------------------------------------------------------------------------

void Stream::setData(CmnStreamDataCallback callback, void* user) {
  // dataSet_ records that a callback was given, even a null one, so a consumer that wants no data
  // also ends the wait in dataCallbackForFirstBlocks.
  std::lock_guard lock(mutex_);
  data_ = callback;
  dataUser_ = user;
  dataSet_ = true;
}

// Blocks that arrive between close and reopen are dropped, because a closed gate does not run the
// callback.
void Stream::replaceData(CmnStreamDataCallback callback, void* user) {
  gate.close();  // the old callback is not running once this returns
  setData(callback, user);
  gate.reopen();
}

// Takes effect with the next block. A delivery that has already copied the old callback may still
// call it after this returns, so user must stay valid that long; replaceData is the variant that
// waits.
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

// The size is the total for progress and position reports. While it is 0, received bytes are
// capped to 0 as well, so the reported position does not move.
void Stream::setSize(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  size_ = bytes;
}

void Stream::setDuration(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  duration_ = seconds;
}

// Turns a seek target into 0 to 100. Seconds win over bytes: 30 s of a 120 s recording gives 25,
// and 150 s is capped to 100. Bytes count only when seconds is 0, so 50 of 200 bytes gives 25. A
// target whose total is unknown gives 0. The product is formed in 64 bits because a 32-bit one
// would wrap for byte offsets above about 42.9 million.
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
  return file_.open(path);
}

void Stream::closeFile() {
  std::lock_guard lock(mutex_);
  file_.close();
}

// Needs a shared_ptr owner because of shared_from_this. dead goes first: it makes onStreamFrame
// drop further frames and ends a running wait for the data callback, which could otherwise hold
// things up for its full time.
void Stream::end() {
  dead = true;
  session->detach(shared_from_this());
  gate.close();
  closeFile();
}

void Stream::deliverData(CmnStreamDataCallback callback, void* user, CMN_DWORD type,
                         std::span<const std::uint8_t> bytes) {
  // Each block is offered once: one the consumer refuses (returns 0) is dropped.
  auto* data = const_cast<CMN_BYTE*>(bytes.data());
  const auto size = static_cast<CMN_DWORD>(bytes.size());
  int taken = 0;
  // A closed gate means the callback did not run, so taken says nothing and accepted_ must stay as
  // it was.
  if (!gate.run([&] { taken = callback(handle, type, data, size, user); })) return;
  if (taken != 0) {
    std::lock_guard lock(mutex_);
    accepted_ = true;
  }
}

CmnStreamDataCallback Stream::dataCallbackForFirstBlocks(void*& user) {
  // A consumer that opens a live view or a playback gives its data callback only once it
  // holds the handle (ordinal 20 after the open), while the device already sends: the
  // first blocks wait for it as they wait for a consumer that refuses them.
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The deadline is set once per stream, not per block: if the first block starts the clock and
  // the next one comes 400 ms later, that one waits at most 600 ms. After the deadline blocks no
  // longer wait at all.
  if (!offering_) {
    offering_ = true;
    offerUntil_ = now + kFirstBlockWait;
  }
  while (!dataSet_ && !accepted_ && !dead && std::chrono::steady_clock::now() < offerUntil_) {
    // The mutex is released during the sleep; otherwise setData could not get in to supply the
    // callback this loop waits for.
    lock.unlock();
    std::this_thread::sleep_for(kRefusedRetry);
    lock.lock();
  }
  // Read under the same lock as data_, so callback and user pointer belong together. The result is
  // still null when the wait ran out.
  user = dataUser_;
  return data_;
}

void Stream::deliver(std::uint8_t flags, std::span<const std::uint8_t> bytes) {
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
      if (!file_.append(bytes)) fileFailed_ = failedNow = true;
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
  if (!data && (kind == Kind::live || kind == Kind::play))
    data = dataCallbackForFirstBlocks(dataUser);
  if (data)
    deliverData(data, dataUser, head ? ::cmn::testing::kDataHead : ::cmn::testing::kDataStream,
                bytes);
  if (kind == Kind::play && position) gate.run([&] { position(handle, total, at, positionUser); });
}

void Stream::finished() {
  CmnDownloadProgressCallback progress = nullptr;
  void* progressUser = nullptr;
  CmnPlayPosCallback position = nullptr;
  void* positionUser = nullptr;
  std::uint64_t size = 0, received = 0;
  bool failedNow = false;  // the last buffered bytes could not be written
  {
    std::lock_guard lock(mutex_);
    size = size_;
    received = received_;
    if (kind == Kind::download) {
      if (file_.isOpen()) {
        failedNow = !file_.close();
        fileFailed_ = fileFailed_ || failedNow;
        progress = progress_;
        progressUser = progressUser_;
      }
    } else if (kind == Kind::play) {
      position = position_;
      positionUser = positionUser_;
    }
  }
  traceCall(0, "stream.end", "handle " + std::to_string(handle),
            static_cast<std::int64_t>(received));
  // The end reports everything as done, once, whatever the last block reported.
  const auto total = static_cast<std::int32_t>(std::min<std::uint64_t>(size, INT32_MAX));
  if (failedNow) {
    traceCall(0, "download.error", "cannot write the file", handle);
    if (progress) gate.run([&] { progress(handle, total, kProgressFailed, progressUser); });
  }
  if (progress && received != size) gate.run([&] { progress(handle, total, total, progressUser); });
  if (position)
    gate.run([&] {
      position(handle, static_cast<CMN_DWORD>(total), static_cast<CMN_DWORD>(total), positionUser);
    });
}

// ---- Session -----------------------------------------------------------------------------

Session::Session(Runtime& runtime, std::string address, std::uint16_t port, std::string user,
                 std::string password)
    : DeviceSession(runtime.threads(), "cmnetsdk", std::move(address), port, std::move(user),
                    std::move(password), 0),
      runtime_(runtime) {}

sdk_client::LinkTiming Session::timing() const {
  const Timing t = runtime_.timing();
  const auto receive = std::chrono::milliseconds(t.receiveMs);
  return {std::chrono::milliseconds(t.connectMs),   1,          receive, receive,
          std::chrono::milliseconds(t.reconnectMs), t.reconnect};
}

void Session::trace(const char* event, std::string detail, std::int64_t result) {
  traceCall(0, event, std::move(detail), result);
}

std::optional<wire::DeviceInfo> Session::login(int& loginError) {
  LoginFailure failure;
  auto info = DeviceSession::login(failure);
  if (info) return info;
  if (!failure.connected) {
    loginError = failure.transport == sdk_client::Transport::timeout ? ::cmn::kErrTimeout
                                                                     : ::cmn::kErrUnreachable;
    traceCall(0, "login.connect", endpoint() + " failed", -1);
  } else if (failure.transport == sdk_client::Transport::timeout) {
    loginError = ::cmn::kErrTimeout;
  } else if (failure.transport != sdk_client::Transport::ok) {
    loginError = ::cmn::kErrUnreachable;
  } else {
    loginError =
        failure.status == wire::kStatusOk ? ::cmn::kErrOther : loginErrorOf(failure.status);
  }
  return std::nullopt;
}

void Session::onAlarm(const wire::AlarmEvent& event) {
  runtime_.deliverMessage(static_cast<CMN_LONG>(event.message), loginHandle(), alarmBuffer(event));
}

void Session::onStreamFrame(const std::shared_ptr<sdk_client::SdkStream>& base,
                            wire::FrameKind kind, std::uint32_t, std::uint8_t flags,
                            std::span<const std::uint8_t> bytes) {
  const auto stream = std::static_pointer_cast<Stream>(base);
  if (stream->dead) return;
  if (kind == wire::FrameKind::streamData)
    stream->deliver(flags, bytes);
  else if (kind == wire::FrameKind::streamEnd)
    stream->finished();
  // The device's own download positions are not used: this library counts bytes itself.
}

void Session::onDisconnected() { runtime_.deliverDisconnect(loginHandle(), address(), port()); }

// ---- DeviceSearch ------------------------------------------------------------------------

DeviceSearch::DeviceSearch(CmnDeviceFoundCallback callback, void* user, std::uint16_t port)
    : callback_(callback),
      user_(user),
      target_(asio::ip::address_v4::loopback(), port),
      socket_(io_),
      timer_(io_) {}

DeviceSearch::~DeviceSearch() { stop(); }

// Returns false, with no thread started, when the socket cannot be opened or bound. Port 0 lets
// the system choose a free local port.
bool DeviceSearch::start() {
  asio::error_code ec;
  socket_.open(asio::ip::udp::v4(), ec);
  if (!ec) socket_.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return false;
  // Both operations must be queued before the thread starts, because run() returns at once when
  // the io context has no work. From then on the handlers run on that one thread, so buffer_ and
  // sender_ need no lock.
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
  // A thread cannot join itself, so a stop from inside the found callback returns without waiting.
  // A repeated stop finds nothing to join, which lets the destructor call it again.
  if (thread_.joinable() && !onOwnThread()) thread_.join();
}

bool DeviceSearch::onOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void DeviceSearch::probe() {
  // Probes repeat while the search runs, as on a network where datagrams get lost;
  // a device answers every probe.
  constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
  // asio does not copy the bytes. The send handler holds the shared pointer, which keeps them
  // alive until the send completes.
  auto datagram = std::make_shared<std::vector<std::uint8_t>>();
  wire::appendFrame(*datagram, {wire::FrameKind::discoveryProbe, 0, 0, 0, 0},
                    wire::encode(wire::DiscoveryProbe{"calmoth"}));
  socket_.async_send_to(asio::buffer(*datagram), target_,
                        [datagram](const asio::error_code&, std::size_t) {});
  timer_.expires_after(kProbeInterval);
  timer_.async_wait([this](const asio::error_code& ec) {
    // Cancelling the timer gives an error here, and that ends the chain of probes.
    if (!ec) probe();
  });
}

void DeviceSearch::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [this](const asio::error_code& ec, std::size_t bytes) {
                               if (ec == asio::error::operation_aborted || !socket_.is_open())
                                 return;
                               if (!ec) answer(bytes);
                               receive();
                             });
}

// Datagrams that do not decode to a discovery answer are ignored. Nothing filters repeats, so a
// device that answers every probe is reported again each time.
void DeviceSearch::answer(std::size_t bytes) {
  wire::FrameView frame;
  if (wire::decodeDatagram({buffer_.data(), bytes}, frame) != wire::DecodeStatus::frame ||
      frame.header.kind != wire::FrameKind::discoveryAnswer)
    return;
  const auto a = wire::decode<wire::DiscoveryAnswer>(frame.payload);
  if (!a || !callback_) return;
  CmnDeviceRecord record;
  // Zeroing first gives every text shorter than its field a terminating NUL, since put copies only
  // the characters.
  std::memset(&record, 0, sizeof record);
  // Fixed-width text fields: a text as long as its field fills it, without a NUL.
  const auto put = [](char* field, std::size_t size, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), size));
  };
  record.version = 1;
  put(record.ipAddress, sizeof record.ipAddress, a->ipv4);
  record.port = a->port;
  put(record.deviceId, sizeof record.deviceId, a->serial);
  put(record.name, sizeof record.name, a->description.empty() ? a->name : a->description);
  put(record.macAddress, sizeof record.macAddress, a->mac);
  put(record.typeText, sizeof record.typeText, a->typeText);
  // The record lives on this stack frame, so the consumer must copy what it wants to keep. The
  // call runs on the search's own thread.
  callback_(&record, user_);
}

// ---- Runtime -----------------------------------------------------------------------------

Runtime::Runtime() : threads_(kIoThreads, kCallbackThreads) {}

Runtime::~Runtime() { shutdown(); }

// Returns false, with nothing changed, when called from one of the threads it would have to wait
// for, such as from inside a callback. Returns true when it finishes or when a shutdown had
// already begun.
bool Runtime::shutdown() {
  if (threads_.onOwnThread()) return false;
  // Working on copies means that mutex_ is free while searches and sessions stop, so callbacks
  // still running can use the runtime's lookups and finish.
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<DeviceSearch>> searches;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, s] : sessions_) sessions.push_back(s);
    for (auto& [h, s] : searches_) searches.push_back(s);
  }
  for (const auto& s : searches)
    if (s->onOwnThread()) return false;
  // Comes after both thread checks, so a refused call leaves the runtime usable and can be
  // repeated from another thread.
  if (!threads_.beginShutdown()) return true;

  // The sources of new work stop first, then the callbacks of the sessions; only then are the
  // streams closed and the maps emptied.
  for (const auto& s : searches) s->stop();
  for (const auto& s : sessions) s->logout(false);
  for (const auto& s : sessions) s->stopCallbacks();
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
  }
  // The copies must go before finishShutdown, because they would otherwise keep sessions alive
  // that were built on these threads.
  sessions.clear();
  searches.clear();
  threads_.finishShutdown();
  return true;
}

Timing Runtime::timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}

// A value of 0 or less keeps the present time, but the reconnect switch is always overwritten.
// With values 5000, 0, 1, 0, 3000 the connect time becomes 5000 ms, the reconnect time stays,
// reconnecting is on and the receive time is 3000 ms. values[3] is not read.
void Runtime::setTiming(const CmnNetworkTiming& r) {
  std::lock_guard lock(mutex_);
  if (r.values[0] > 0) timing_.connectMs = static_cast<std::uint32_t>(r.values[0]);
  if (r.values[1] > 0) timing_.reconnectMs = static_cast<std::uint32_t>(r.values[1]);
  timing_.reconnect = r.values[2] != 0;
  if (r.values[4] > 0) timing_.receiveMs = static_cast<std::uint32_t>(r.values[4]);
}

void Runtime::deliverDisconnect(CMN_LONG login, const std::string& address, std::uint16_t port) {
  // A writable copy with its own NUL; it is gone when this method returns, so the pointer must not
  // be kept.
  std::vector<char> text(address.begin(), address.end());
  text.push_back('\0');
  disconnect_.call(login, text.data(), port);
}

// Takes the buffer by value, so it lives exactly as long as this call. Its length goes along
// because the bytes are not text and may contain zeros.
void Runtime::deliverMessage(CMN_LONG command, CMN_LONG login, std::vector<char> buffer) {
  message_.call(command, login, buffer.data(), static_cast<CMN_DWORD>(buffer.size()), 0, 0);
}

CMN_LONG Runtime::addSession(std::shared_ptr<Session> session) {
  const CMN_LONG handle = newHandle();
  // The handle is set before the session enters the map, so a lookup cannot find a session that
  // does not know its handle yet.
  session->setHandle(handle);
  std::lock_guard lock(mutex_);
  sessions_[handle] = std::move(session);
  return handle;
}

std::shared_ptr<Session> Runtime::session(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second;
}

// Lookup and removal happen under one lock: of two threads that take the same handle, one gets the
// session and the other null, so a logout is not done twice.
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
  // Registered before it is returned, so the handle can be looked up as soon as the caller passes
  // it on.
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

// Only registers the search; starting it is left to the caller.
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

// The search comes back still running. The caller now holds the map's reference and decides when
// it stops.
std::shared_ptr<DeviceSearch> Runtime::takeSearch(CMN_LONG handle) {
  std::lock_guard lock(mutex_);
  const auto it = searches_.find(handle);
  if (it == searches_.end()) return nullptr;
  auto s = std::move(it->second);
  searches_.erase(it);
  return s;
}

}  // namespace qorv::cmn
