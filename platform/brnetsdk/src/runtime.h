// Inside the BRNetSDK stand-in: one Runtime per BRN_Init..BRN_Cleanup with its own
// io_context and threads, one Session per login (its wire connection, its callback
// thread and its reconnect loop), one Stream per live view, playback, download or talk.
//
// Threads and locks:
// - API calls come on any host thread. They take Runtime::mutex_ only to look handles
//   up or change the tables, never while talking to a device or calling back.
// - Frames arrive on the io threads (one strand per connection). Session::onPush copies
//   what a callback needs and posts it to the session's Dispatcher thread; the user's
//   callbacks run only there. A session's reconnect loop runs there too.
// - Session::mutex_ guards the session's connection and stream routing. It is never
//   held while calling the device, the user or the Runtime.
// - Stream callback state is guarded by its CallbackGate: after a stop returns, the
//   stream's callback is not running and is not called again.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brnetsdk.h"
#include "brnetsdk_testing.h"
#include "devsim/wire/callback_gate.h"
#include "devsim/wire/client.h"
#include "devsim/wire/dispatcher.h"

namespace qorv::brn {

std::chrono::milliseconds receiveTimeoutOverride();  // 0 = none (testing hook)
void setLastError(BRN_DWORD error);
BRN_DWORD lastError();
void traceCall(std::string call, std::string detail, std::int64_t result);

// The gate in front of every user callback (shared with the other SDK stand-ins).
using wire::CallbackGate;

struct Settings {
  std::uint32_t connectWaitMs = 3000;
  std::uint32_t connectTries = 1;
  std::uint32_t reconnectMs = 30000;
  bool reconnect = true;
};

class Session;

class Stream {
 public:
  enum class Kind { live, playback, download, talk };
  Stream(Kind kind, BRN_LONG handle, std::shared_ptr<Session> session)
      : kind(kind), handle(handle), session(std::move(session)) {}

  const Kind kind;
  const BRN_LONG handle;
  const std::shared_ptr<Session> session;
  // Fixed at open; live streams reopen with them after a reconnect.
  std::uint32_t channel = 0;
  bool substream = false;

  // On the session's dispatcher thread only.
  void deliver(std::uint32_t block, std::uint8_t flags, const std::vector<std::uint8_t>& bytes);
  void finished();

  // Callbacks of a live view or playback (data), or of a talk (voice).
  void setDataCallback(BRN_RealDataCallback callback, void* user);
  void setVoiceCallback(BRN_VoiceDataCallback callback, void* user);
  CallbackGate gate;

  // Downloads: the local file and the device-reported position.
  bool openFile(const std::string& path);
  void closeFile();
  std::atomic<int> position{0};
  std::uint64_t size = 0;

  void restarted();  // a new wire stream replaces the old one
  testing::StreamStats stats() const;

  std::atomic<std::uint32_t> wireId{0};  // the device's stream id; 0 while not open
  std::atomic<bool> dead{false};         // the device side is gone

 private:
  mutable std::mutex mutex_;  // guards everything below
  BRN_RealDataCallback data_ = nullptr;
  BRN_VoiceDataCallback voice_ = nullptr;
  void* user_ = nullptr;
  std::FILE* file_ = nullptr;
  testing::StreamStats stats_;
  std::uint32_t nextBlock_ = 0;
};

class Runtime;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Runtime& runtime, std::string address, std::uint16_t port, std::string user,
          std::string password);
  ~Session();

  // Connects and logs in; the transport error or device status on failure (error set).
  bool login(wire::DeviceInfo& info);
  // Ends the session: no reconnect, the connection closed; the thread keeps running
  // until stopThread().
  void logout(bool tellDevice = true);

  wire::Reply request(wire::Op op, std::span<const std::uint8_t> payload = {},
                      wire::WireClient::AnswerHook onAnswer = {});
  template <class T>
    requires(!std::is_convertible_v<const T&, std::span<const std::uint8_t>>)
  wire::Reply request(wire::Op op, const T& body, wire::WireClient::AnswerHook onAnswer = {}) {
    const auto bytes = wire::encode(body);
    return request(op, bytes, std::move(onAnswer));
  }
  bool sendTalk(std::uint32_t wireStream, std::span<const std::uint8_t> bytes);

  // Routing of pushed frames to streams by the device's stream id.
  void attach(const std::shared_ptr<Stream>& stream);
  void detach(const std::shared_ptr<Stream>& stream);

  void setUserId(BRN_LONG id) { userId_ = id; }
  BRN_LONG userId() const { return userId_; }
  const std::string& address() const { return address_; }
  bool onOwnThread() const { return dispatcher_.onDispatcherThread(); }
  void setAlarms(bool on) { alarms_.store(on); }
  // Joins the callback thread; not from that thread.
  void stopThread() { dispatcher_.stop(); }

 private:
  bool connect(wire::Transport& error);  // with the configured tries
  void onPush(const wire::FrameView& frame);
  void onLost(const std::shared_ptr<wire::WireClient>& client, const std::string& reason);
  void reconnectLoop();
  bool reestablish(std::string& reason);
  std::shared_ptr<wire::WireClient> client() const;

  Runtime& runtime_;
  const std::string address_;
  const std::uint16_t port_;
  const std::string user_;
  const std::string password_;
  std::atomic<BRN_LONG> userId_{-1};
  std::atomic<bool> alarms_{false};
  std::atomic<bool> ending_{false};
  // The login succeeded: only then is a lost connection reported and reconnected.
  std::atomic<bool> established_{false};

  mutable std::mutex mutex_;  // guards client_, streams_, reconnecting_
  std::condition_variable wake_;  // the reconnect wait; notified by logout
  std::shared_ptr<wire::WireClient> client_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // by wire stream id
  bool reconnecting_ = false;

  wire::Dispatcher dispatcher_;  // last: its thread stops before the rest goes
};

// Lowest free number from 0 upward, the way the SDK numbers its handles.
template <class T>
class HandleTable {
 public:
  BRN_LONG add(T value) {
    BRN_LONG id = 0;
    for (const auto& [key, v] : items_) {
      if (key != id) break;
      ++id;
    }
    items_.emplace(id, std::move(value));
    return id;
  }
  T* find(BRN_LONG id) {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
  }
  std::optional<T> take(BRN_LONG id) {
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    T value = std::move(it->second);
    items_.erase(it);
    return value;
  }
  std::map<BRN_LONG, T>& items() { return items_; }

 private:
  std::map<BRN_LONG, T> items_;
};

struct Find {
  std::shared_ptr<Session> session;
  std::uint32_t wireId = 0;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  // Ends every session and joins every thread. False when called from one of our
  // own threads (a callback), which cannot join itself.
  bool shutdown();

  asio::io_context& io() { return io_; }
  Settings settings() const;
  void setConnectTime(std::uint32_t waitMs, std::uint32_t tries);
  void setReconnect(std::uint32_t intervalMs, bool enable);
  std::chrono::milliseconds receiveTimeout() const;

  // The message callback, called on session threads for every alarm.
  void setMessageCallback(BRN_MessageCallback callback, void* user);
  void deliverMessage(BRN_LONG type, const std::string& address, std::vector<char> data);

  // Tables. Each method takes mutex_ for the lookup or change only.
  BRN_LONG addUser(std::shared_ptr<Session> session);
  std::shared_ptr<Session> user(BRN_LONG id);
  std::shared_ptr<Session> takeUser(BRN_LONG id);
  BRN_LONG addAlarm(std::shared_ptr<Session> session);
  std::shared_ptr<Session> takeAlarm(BRN_LONG id);
  BRN_LONG addFind(Find find);
  std::optional<Find> find(BRN_LONG id);
  std::optional<Find> takeFind(BRN_LONG id);
  std::shared_ptr<Stream> stream(Stream::Kind kind, BRN_LONG handle);
  std::shared_ptr<Stream> takeStream(Stream::Kind kind, BRN_LONG handle);
  // A playback or a download: they share their numbers.
  std::shared_ptr<Stream> recordingStream(BRN_LONG handle);
  // Allocates a handle in the table of `kind` and creates the stream under it.
  std::shared_ptr<Stream> newStream(Stream::Kind kind, std::shared_ptr<Session> session);
  // Sessions whose logout came from their own thread; joined later.
  void retire(std::shared_ptr<Session> session);
  void reap();
  bool stopping() const { return stopping_.load(); }

 private:
  HandleTable<std::shared_ptr<Stream>>& table(Stream::Kind kind);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // guards everything below
  Settings settings_;
  std::chrono::milliseconds receiveTimeout_{5000};
  HandleTable<std::shared_ptr<Session>> users_;
  HandleTable<std::shared_ptr<Session>> alarms_;
  HandleTable<std::shared_ptr<Stream>> lives_;
  HandleTable<std::shared_ptr<Stream>> plays_;  // playbacks and downloads share numbers
  HandleTable<std::shared_ptr<Stream>> talks_;
  HandleTable<Find> finds_;
  std::vector<std::shared_ptr<Session>> retired_;

  std::mutex messageMutex_;  // guards message_, messageUser_
  BRN_MessageCallback message_ = nullptr;
  void* messageUser_ = nullptr;
  CallbackGate messageGate_;
};

// The runtime of the current BRN_Init, or nothing (error BRN_NOT_INITIALISED set).
std::shared_ptr<Runtime> currentRuntime();

}  // namespace qorv::brn
