// Inside the cmnetsdk stand-in: one Runtime per initialisation (ordinal 1 .. ordinal 2)
// with its own threads (qorv_sdk_client/sdk_runtime.h: two io threads and a small callback
// pool), one Session per login, one Stream per live view, playback, download or talk,
// one DeviceSearch per running device search.
//
// Threads and locks:
// - Entry points come on any host thread. They take Runtime::mutex_ only to look handles
//   up or change the tables, never while talking to a device or calling back.
// - A session's disconnect, message, stream, position, talk and progress callbacks and
//   its reconnect attempts run on its lane of the callback pool, in the order the device
//   sent them (sdk_runtime.h).
// - Stream::mutex_ guards a stream's callbacks and file; it is never held while calling
//   the device, the user or the Runtime.
// - Every user callback of a stream passes its CallbackGate: after a stop (or a cleared
//   callback) returns, that callback is not running and is not called again.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmnetsdk.h"
#include "cmnetsdk_testing.h"
#include "qorv_sdk_client/sdk_runtime.h"

namespace qorv::cmn {

void setLastError(CMN_DWORD error);
CMN_DWORD lastError();
void traceCall(int ordinal, std::string call, std::string detail, std::int64_t result);
// A new handle: 32-bit, positive, unique within the process.
CMN_LONG newHandle();

// The network timing record (ordinal 133): which of its twelve values count.
struct Timing {
  std::uint32_t connectMs = 5000;    // value 0: connecting and greeting a device
  std::uint32_t reconnectMs = 1000;  // value 1: between reconnect attempts
  bool reconnect = true;             // value 2: reconnect after a lost connection
  std::uint32_t receiveMs = 3000;    // value 4: an answer of the device
};

class Session;

class Stream : public sdk_client::SdkStream, public std::enable_shared_from_this<Stream> {
 public:
  enum class Kind { live, play, download, talk };
  Stream(Kind kind, CMN_LONG handle, std::shared_ptr<Session> session)
      : kind(kind), handle(handle), session(std::move(session)) {}

  const Kind kind;
  const CMN_LONG handle;
  const std::shared_ptr<Session> session;

  void setData(CmnStreamDataCallback callback, void* user);
  void setPosition(CmnPlayPosCallback callback, void* user);
  void setTalk(CmnTalkDataCallback callback, void* user);
  void setProgress(CmnDownloadProgressCallback callback, void* user);
  // Replaces the data callback so that the old one is not running when this returns.
  void replaceData(CmnStreamDataCallback callback, void* user);

  // On the session's lane only.
  void deliver(std::uint8_t flags, std::span<const std::uint8_t> bytes);
  void finished();

  bool openFile(const std::string& path);
  void closeFile();
  void setSize(std::uint64_t bytes);
  void setDuration(std::int64_t seconds);
  // Where a seek lands, in percent of the recording: by time, or by bytes without a time.
  int seekPercent(CMN_DWORD seconds, CMN_DWORD bytes) const;
  // Ends everything on this side: no routing, no callbacks, no file.
  void end();

 private:
  void deliverData(CmnStreamDataCallback callback, void* user, CMN_DWORD type,
                   std::span<const std::uint8_t> bytes);
  // The data callback, waited for in the stream's first moments when none was ever set.
  CmnStreamDataCallback dataCallbackForFirstBlocks(void*& user);

  mutable std::mutex mutex_;  // guards everything below
  CmnStreamDataCallback data_ = nullptr;
  void* dataUser_ = nullptr;
  bool dataSet_ = false;  // a data callback was given (or cleared) at least once
  CmnPlayPosCallback position_ = nullptr;
  void* positionUser_ = nullptr;
  CmnTalkDataCallback talk_ = nullptr;
  void* talkUser_ = nullptr;
  CmnDownloadProgressCallback progress_ = nullptr;
  void* progressUser_ = nullptr;
  sdk_client::DownloadFile file_;
  bool fileFailed_ = false;
  std::uint64_t size_ = 0;
  std::int64_t duration_ = 0;  // seconds
  std::uint64_t received_ = 0;
  bool accepted_ = false;  // the consumer took a block of this stream
  bool offering_ = false;  // the first block waits for a data callback until offerUntil_
  std::chrono::steady_clock::time_point offerUntil_;
};

class Runtime;

class Session : public sdk_client::DeviceSession {
 public:
  Session(Runtime& runtime, std::string address, std::uint16_t port, std::string user,
          std::string password);

  // Connects and logs in. On failure the login error (1..9) is the result's value.
  std::optional<wire::DeviceInfo> login(int& loginError);
  CMN_LONG loginHandle() const { return handle(); }

 protected:
  sdk_client::LinkTiming timing() const override;
  void trace(const char* event, std::string detail, std::int64_t result) override;
  void onAlarm(const wire::AlarmEvent& event) override;
  void onStreamFrame(const std::shared_ptr<sdk_client::SdkStream>& stream, wire::FrameKind kind,
                     std::uint32_t value, std::uint8_t flags,
                     std::span<const std::uint8_t> bytes) override;
  void onDisconnected() override;

 private:
  Runtime& runtime_;
};

// A running device search (ordinal 213): UDP probes to the discovery port, answers
// reported on the search's own thread.
class DeviceSearch {
 public:
  DeviceSearch(CmnDeviceFoundCallback callback, void* user, std::uint16_t port);
  ~DeviceSearch();
  bool start();
  // After this returns the callback is not running and never runs again (unless called
  // from inside it, which only stops the probing).
  void stop();
  bool onOwnThread() const;

 private:
  void probe();
  void receive();
  void answer(std::size_t bytes);

  CmnDeviceFoundCallback callback_;
  void* user_;
  asio::io_context io_;
  asio::ip::udp::endpoint target_;
  asio::ip::udp::socket socket_;  // io thread only after start()
  asio::steady_timer timer_;
  std::array<std::uint8_t, 2048> buffer_{};
  asio::ip::udp::endpoint sender_;
  std::thread thread_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  // Ends every session and search and joins every thread. False when called from one of
  // our own threads (a callback), which cannot join itself.
  bool shutdown();

  sdk_client::ClientThreads& threads() { return threads_; }
  Timing timing() const;
  void setTiming(const CmnNetworkTiming& record);

  void setDisconnect(CmnDisconnectCallback callback, void* user) {
    disconnect_.set(callback, user);
  }
  void setMessage(CmnMessageCallback callback, void* user) { message_.set(callback, user); }
  // On session lanes.
  void deliverDisconnect(CMN_LONG login, const std::string& address, std::uint16_t port);
  void deliverMessage(CMN_LONG command, CMN_LONG login, std::vector<char> buffer);

  // Tables; each method takes mutex_ for the lookup or change only.
  CMN_LONG addSession(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session(CMN_LONG handle);
  std::shared_ptr<Session> takeSession(CMN_LONG handle);
  std::shared_ptr<Stream> newStream(Stream::Kind kind, std::shared_ptr<Session> session);
  std::shared_ptr<Stream> stream(CMN_LONG handle);
  std::shared_ptr<Stream> takeStream(CMN_LONG handle);
  CMN_LONG addSearch(std::shared_ptr<DeviceSearch> search);
  std::shared_ptr<DeviceSearch> search(CMN_LONG handle);
  std::shared_ptr<DeviceSearch> takeSearch(CMN_LONG handle);

 private:
  sdk_client::ClientThreads threads_;

  mutable std::mutex mutex_;  // guards everything below
  Timing timing_;
  std::map<CMN_LONG, std::shared_ptr<Session>> sessions_;
  std::map<CMN_LONG, std::shared_ptr<Stream>> streams_;
  std::map<CMN_LONG, std::shared_ptr<DeviceSearch>> searches_;

  sdk_client::CallbackSlot<CmnDisconnectCallback> disconnect_;
  sdk_client::CallbackSlot<CmnMessageCallback> message_;
};

// The runtime of the current initialisation, or nothing (last error kErrNotInitialised).
std::shared_ptr<Runtime> currentRuntime();

}  // namespace qorv::cmn
