// Inside the BRNetSDK stand-in: one Runtime per BRN_Init..BRN_Cleanup with its own
// threads (qorv_sdk_client/sdk_runtime.h: two io threads and a small callback pool), one
// Session per login, one Stream per live view, playback, download or talk.
//
// Threads and locks:
// - API calls come on any host thread. They take Runtime::mutex_ only to look handles
//   up or change the tables, never while talking to a device or calling back.
// - A session's user callbacks and its reconnect attempts run on its lane of the
//   callback pool, in the order the device sent them (sdk_runtime.h).
// - Stream::mutex_ guards a stream's callbacks, file and counters; it is never held
//   while calling the user.
// - Stream callbacks pass the stream's CallbackGate: after a stop returns, the stream's
//   callback is not running and is not called again.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brnetsdk.h"
#include "brnetsdk_testing.h"
#include "qorv_sdk_client/sdk_runtime.h"

namespace qorv::brn {

std::chrono::milliseconds receiveTimeoutOverride();  // 0 = none (testing hook)
void setLastError(BRN_DWORD error);
BRN_DWORD lastError();
void traceCall(std::string call, std::string detail, std::int64_t result);

struct Settings {
  std::uint32_t connectWaitMs = 3000;
  std::uint32_t connectTries = 1;
  std::uint32_t reconnectMs = 30000;
  bool reconnect = true;
};

class Session;

class Stream : public sdk_client::SdkStream {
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

  // On the session's lane only.
  void deliver(std::uint32_t block, std::uint8_t flags, std::span<const std::uint8_t> bytes);
  void finished();

  // Callbacks of a live view or playback (data), or of a talk (voice).
  void setDataCallback(BRN_RealDataCallback callback, void* user);
  void setVoiceCallback(BRN_VoiceDataCallback callback, void* user);

  // Downloads: the local file and the device-reported position.
  bool openFile(const std::string& path);
  void closeFile();
  std::atomic<int> position{0};
  std::uint64_t size = 0;

  void restarted();  // a new wire stream replaces the old one
  testing::StreamStats stats() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  BRN_RealDataCallback data_ = nullptr;
  BRN_VoiceDataCallback voice_ = nullptr;
  void* user_ = nullptr;
  sdk_client::DownloadFile file_;
  testing::StreamStats stats_;
  std::uint32_t nextBlock_ = 0;
};

class Runtime;

class Session : public sdk_client::DeviceSession {
 public:
  Session(Runtime& runtime, std::string address, std::uint16_t port, std::string user,
          std::string password);

  // Connects and logs in; false with the SDK's error set.
  bool login(wire::DeviceInfo& info);
  BRN_LONG userId() const { return handle(); }

 protected:
  sdk_client::LinkTiming timing() const override;
  void trace(const char* event, std::string detail, std::int64_t result) override;
  void onAlarm(const wire::AlarmEvent& event) override;
  void onStreamFrame(const std::shared_ptr<sdk_client::SdkStream>& stream, wire::FrameKind kind,
                     std::uint32_t value, std::uint8_t flags,
                     std::span<const std::uint8_t> bytes) override;
  bool keepsAcrossReconnect(const sdk_client::SdkStream& stream) const override;
  void reopen(sdk_client::WireClient& client,
              const std::vector<std::shared_ptr<sdk_client::SdkStream>>& kept,
              std::chrono::milliseconds deadline) override;

 private:
  Runtime& runtime_;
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

  sdk_client::ClientThreads& threads() { return threads_; }
  Settings settings() const;
  void setConnectTime(std::uint32_t waitMs, std::uint32_t tries);
  void setReconnect(std::uint32_t intervalMs, bool enable);
  std::chrono::milliseconds receiveTimeout() const;

  // The message callback, called on session lanes for every alarm.
  void setMessageCallback(BRN_MessageCallback callback, void* user) {
    message_.set(callback, user);
  }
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

 private:
  HandleTable<std::shared_ptr<Stream>>& table(Stream::Kind kind);

  sdk_client::ClientThreads threads_;

  mutable std::mutex mutex_;  // guards everything below
  Settings settings_;
  std::chrono::milliseconds receiveTimeout_{5000};
  HandleTable<std::shared_ptr<Session>> users_;
  HandleTable<std::shared_ptr<Session>> alarms_;
  HandleTable<std::shared_ptr<Stream>> lives_;
  HandleTable<std::shared_ptr<Stream>> plays_;  // playbacks and downloads share numbers
  HandleTable<std::shared_ptr<Stream>> talks_;
  HandleTable<Find> finds_;

  sdk_client::CallbackSlot<BRN_MessageCallback> message_;
};

// The runtime of the current BRN_Init, or nothing (error BRN_NOT_INITIALISED set).
std::shared_ptr<Runtime> currentRuntime();

}  // namespace qorv::brn
