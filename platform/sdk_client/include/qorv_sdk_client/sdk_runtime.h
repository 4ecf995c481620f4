// The client runtime the SDK stand-ins share: the threads of one initialisation, one
// DeviceSession per login (its wire connection, its callback lane, its reconnects), the
// gated slots of library-wide callbacks, the call trace and the current-runtime slot.
// Each stand-in derives its own Session and keeps only what is its SDK's: records,
// numbers, errors and how a stream's data reaches the user.
//
// Threads and locks:
// - SDK calls come on any host thread. A session takes its mutex_ only to read or change
//   its connection, stream routing and reconnect timer, never while calling the device,
//   the user or its owner.
// - Frames arrive on the io threads (one strand per connection), a socket read at a time.
//   DeviceSession::onPush gathers the stream frames of a read into a DeliveryBatch (views
//   into the read's buffer, no copies) and posts the batch to the session's lane of the
//   callback pool once the read's frames are cut; every user callback of a session runs
//   there, in the order its frames came, and so do the session's reconnect attempts. Waits between
//   attempts are io timers, so a session that is down holds no callback thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_sdk_client/callback_gate.h"
#include "qorv_sdk_client/client.h"
#include "qorv_sdk_client/delivery_batch.h"
#include "qorv_sdk_client/dispatcher.h"
#include "qorv_wire/civil_time.h"

namespace qorv::sdk_client {

// The io threads and the callback pool of one initialisation. Each io thread runs an
// io_context of its own and each connection lives on one of them (given out in turn), so
// a connection's reads are handled where they are waited for: no hand-over between io
// threads per read, and connections still spread over every io thread.
class ClientThreads {
 public:
  ClientThreads(unsigned ioThreads, unsigned callbackThreads);
  ~ClientThreads();

  // The context for the next connection (and its timers).
  asio::io_context& io();
  DispatchPool& callbacks() { return callbacks_; }
  bool stopping() const { return stopping_.load(); }
  // The calling thread is one of ours (an io thread or a callback).
  bool onOwnThread() const;
  // Marks the start of a shutdown; false when one already finished.
  bool beginShutdown();
  // Runs the queued callbacks, lets the io threads finish their last handlers (the
  // connections must be closed by then) and joins everything.
  void finishShutdown();

 private:
  struct IoThread {
    // Only this context's own thread runs it.
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<IoThread>> io_;
  std::atomic<std::size_t> nextIo_{0};
  bool joined_ = false;  // set by finishShutdown
  std::atomic<bool> stopping_{false};
  DispatchPool callbacks_;
};

// A library-wide user callback and its user value, behind a gate: after set() returns,
// the old callback is not running and is not called again.
template <class Fn>
class CallbackSlot {
 public:
  void set(Fn callback, void* user) {
    gate_.close();
    {
      std::lock_guard lock(mutex_);
      callback_ = callback;
      user_ = user;
    }
    gate_.reopen();
  }

  // Calls it with `args` and the user value, with no lock of ours held.
  template <class... Args>
  void call(Args&&... args) {
    Fn callback;
    void* user;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
      user = user_;
    }
    if (callback) gate_.run([&] { callback(std::forward<Args>(args)..., user); });
  }

 private:
  std::mutex mutex_;  // guards callback_, user_
  Fn callback_ = nullptr;
  void* user_ = nullptr;
  CallbackGate gate_;
};

// The latest calls a library received, for its test hooks; survives cleanup.
template <class Entry>
class TraceLog {
 public:
  static constexpr std::size_t kLimit = 20000;

  void add(Entry e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    if (entries_.size() > kLimit) entries_.pop_front();
  }
  std::vector<Entry> all() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }
  std::vector<Entry> of(const std::string& call) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_)
      if (e.call == call) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::deque<Entry> entries_;
};

// The runtime between a library's initialisation and its cleanup.
template <class Runtime>
class CurrentRuntime {
 public:
  std::shared_ptr<Runtime> get() const {
    std::lock_guard lock(mutex_);
    return runtime_;
  }
  std::shared_ptr<Runtime> getOrCreate() {
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::make_shared<Runtime>();
    return runtime_;
  }

  enum class Release { done, notInitialised, refused };
  // Shuts the runtime down and forgets it. From inside one of its callbacks (refused)
  // it stays in place: that thread cannot join itself.
  Release release() {
    std::shared_ptr<Runtime> runtime;
    {
      std::lock_guard lock(mutex_);
      runtime = std::move(runtime_);
    }
    if (!runtime) return Release::notInitialised;
    if (runtime->shutdown()) return Release::done;
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::move(runtime);
    return Release::refused;
  }

 private:
  mutable std::mutex mutex_;  // guards runtime_
  std::shared_ptr<Runtime> runtime_;
};

// What every stand-in stream has: its id on the device's connection, whether the device
// side is gone, and the gate in front of its user callbacks (after a stop returns, the
// stream's callbacks are not running and are not called again).
class SdkStream {
 public:
  virtual ~SdkStream() = default;
  CallbackGate gate;
  std::atomic<std::uint32_t> wireId{0};  // 0 while not open
  std::atomic<bool> dead{false};
  BatchMark batchMark;  // the routing strand's
};

// The SDKs' time records: year, month, day, hour, minute and second, in that order, of
// any integer type. Out-of-range or implausible values give nothing.
template <class T>
std::optional<wire::DateTime> dateTimeOf(const T* t) {
  if (!t || !std::in_range<std::uint16_t>(t->year)) return std::nullopt;
  for (const auto v : {t->month, t->day, t->hour, t->minute, t->second})
    if (!std::in_range<std::uint8_t>(v)) return std::nullopt;
  const wire::DateTime d{
      static_cast<std::uint16_t>(t->year),  static_cast<std::uint8_t>(t->month),
      static_cast<std::uint8_t>(t->day),    static_cast<std::uint8_t>(t->hour),
      static_cast<std::uint8_t>(t->minute), static_cast<std::uint8_t>(t->second)};
  if (!wire::plausible(d)) return std::nullopt;
  return d;
}

template <class T>
T sdkTime(const wire::DateTime& d) {
  return {d.year, d.month, d.day, d.hour, d.minute, d.second};
}

// For traces: "2024-05-01 10:00:00", or "null".
template <class T>
std::string timeText(const T* t) {
  if (!t) return "null";
  char text[96];
  std::snprintf(text, sizeof text, "%lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(t->year), static_cast<long long>(t->month),
                static_cast<long long>(t->day), static_cast<long long>(t->hour),
                static_cast<long long>(t->minute), static_cast<long long>(t->second));
  return text;
}

// A download's local file, written in large buffered writes: blocks of a few KB collect
// in a buffer of kBuffer bytes that goes to the system in one write. Not synchronised:
// its stream's mutex guards it.
class DownloadFile {
 public:
  static constexpr std::size_t kBuffer = 1u << 20;

  DownloadFile() = default;
  ~DownloadFile() { close(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  bool open(const std::string& path) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBuffer);
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBuffer);
    return true;
  }
  // Appends `bytes`. False only when the write failed, which also closes the file.
  bool append(std::span<const std::uint8_t> bytes) {
    if (!file_ || bytes.empty() ||
        std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size())
      return true;
    close();
    return false;
  }
  bool isOpen() const { return file_ != nullptr; }
  // False when no file was open (never opened, closed, or broken by a write). What the
  // buffer still holds is written first; a failure there reports false as well.
  bool close() {
    if (!file_) return false;
    const bool written = std::fclose(file_) == 0;
    file_ = nullptr;
    return written;
  }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives every file using it
};

// How a session connects, waits and reconnects; asked at each use, so a change applies
// from the next connect or request on.
struct LinkTiming {
  std::chrono::milliseconds connect{3000};  // each try: connecting and the hellos
  std::uint32_t connectTries = 1;
  std::chrono::milliseconds login{3000};    // the answers of a (re-)login
  std::chrono::milliseconds request{3000};  // every other answer
  std::chrono::milliseconds reconnectEvery{1000};
  bool reconnect = true;
};

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  // Why a login failed: no connection (`connected` false, the transport error), or the
  // device's answer (transport and status; ok with no usable device record).
  struct LoginFailure {
    bool connected = false;
    Transport transport = Transport::unreachable;
    std::uint32_t status = wire::kStatusOk;
  };

  DeviceSession(ClientThreads& threads, std::string peerName, std::string address,
                std::uint16_t port, std::string user, std::string password, std::int32_t handle);
  virtual ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Connects and logs in.
  std::optional<wire::DeviceInfo> login(LoginFailure& failure);
  // Ends the session: no reconnect, the connection closed, every stream dead. Callbacks
  // already queued still run until stopCallbacks().
  void logout(bool tellDevice = true);
  // Closes the session's callback lane (DispatchPool::Lane::close says from where it
  // waits for what).
  void stopCallbacks() { lane_->close(); }
  bool onOwnThread() const { return lane_->onLane(); }

  // A request on the current connection; `deadline` 0 means the timing's request time.
  Reply request(wire::Op op, std::span<const std::uint8_t> payload = {},
                std::chrono::milliseconds deadline = {}, WireClient::AnswerHook onAnswer = {});
  // The same with the record the op's row in kOpTable declares.
  template <wire::Op O>
  Reply request(const wire::RequestOf<O>& body = {}, std::chrono::milliseconds deadline = {},
                WireClient::AnswerHook onAnswer = {}) {
    const auto bytes = wire::encodeRequest<O>(body);
    return request(O, bytes, deadline, std::move(onAnswer));
  }
  bool sendTalk(std::uint32_t wireStream, std::span<const std::uint8_t> bytes);

  // Routing of pushed frames to streams by the device's stream id.
  void attach(const std::shared_ptr<SdkStream>& stream);
  void detach(const std::shared_ptr<SdkStream>& stream);
  // Routes the stream an answer opens before its first pushed frame is read.
  WireClient::AnswerHook attachOnAnswer(std::shared_ptr<SdkStream> stream);

  std::int32_t handle() const { return handle_.load(); }
  void setHandle(std::int32_t handle) { handle_.store(handle); }
  void setAlarms(bool on) { alarms_.store(on); }  // alarm frames reach onAlarm
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return address_ + ":" + std::to_string(port_); }

 protected:
  virtual LinkTiming timing() const = 0;
  // Events of the connection: "connection.lost", "reconnect.attempt", "reconnect.ok",
  // "reconnect.failed".
  virtual void trace(const char* event, std::string detail, std::int64_t result) = 0;
  // On the session's lane, in the order of the frames.
  virtual void onAlarm(const wire::AlarmEvent& event) = 0;
  virtual void onStreamFrame(const std::shared_ptr<SdkStream>& stream, wire::FrameKind kind,
                             std::uint32_t value, std::uint8_t flags,
                             std::span<const std::uint8_t> bytes) = 0;
  // On the lane: the connection was lost while the session was in use.
  virtual void onDisconnected() {}
  // Under the session's lock when the connection is lost: whether `stream` waits for a
  // reconnect (its wire id then 0) instead of ending.
  virtual bool keepsAcrossReconnect(const SdkStream&) const { return false; }
  // After a re-login on `client`: open again the streams that were kept (attach them
  // from the answer on). A stream that cannot come back is marked dead.
  virtual void reopen(WireClient&, const std::vector<std::shared_ptr<SdkStream>>&,
                      std::chrono::milliseconds) {}

  void post(std::function<void()> work, std::size_t bytes = 0) {
    lane_->post(std::move(work), bytes);
  }

 private:
  bool connect(Transport& error);
  // What one connection's strand keeps for routing: a copy of streams_ as of
  // routesChanged_ == seen (so routing a block takes no lock), the batch of the read being
  // cut, and the session while a read is being cut. Owned by the connection's handlers,
  // so it goes with the connection.
  struct Router {
    std::map<std::uint32_t, std::shared_ptr<SdkStream>> routes;
    std::uint64_t seen = 0;
    DeliveryBatch batch;
    std::shared_ptr<DeviceSession> session;
  };
  void onPush(const wire::FrameView& frame, WireClient& from, Router& router);
  // Hands the gathered stream frames to the lane (on the strand, at the end of a read).
  void postBatch(Router& router);
  void deliver(const DeliveryBatch& batch);
  void onLost(const std::shared_ptr<WireClient>& client, const std::string& reason);
  void scheduleReconnect(int attempt);
  void reconnectAttempt(int attempt);
  bool reestablish(std::string& reason);
  std::shared_ptr<WireClient> client() const;

  ClientThreads& threads_;
  asio::io_context& io_;  // this session's io thread: its connections and its timer
  const std::string peerName_;
  const std::string address_;
  const std::uint16_t port_;
  const std::string user_;
  const std::string password_;
  std::atomic<std::int32_t> handle_;
  std::atomic<bool> alarms_{false};
  std::atomic<bool> ending_{false};
  // The login succeeded: only then is a lost connection reported and reconnected.
  std::atomic<bool> established_{false};

  mutable std::mutex mutex_;  // guards client_, streams_, reconnecting_, reconnectTimer_
  std::shared_ptr<WireClient> client_;
  std::map<std::uint32_t, std::shared_ptr<SdkStream>> streams_;  // by wire stream id
  std::atomic<std::uint64_t> routesChanged_{1};                  // counts changes of streams_
  bool reconnecting_ = false;
  asio::steady_timer reconnectTimer_;

  std::shared_ptr<DispatchPool::Lane> lane_;
};

}  // namespace qorv::sdk_client
