// Records every host callback a plug-in makes, under its own lock, with wait-until helpers.
// Pass recorder.user() as the user value; the static functions are the host callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorv/plugin_interface.h"

namespace qorv::test {

struct AlarmEvent {
  Long handle;
  int code;
  std::vector<std::uint8_t> state;
};

struct DisconnectEvent {
  Long handle;
  std::string address;
  int port;
};

struct ProgressEvent {
  Long handle;
  int total;
  int position;
};

struct StreamStats {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  std::vector<int> dataTypes;      // distinct data types seen, in first-seen order
  std::vector<std::uint8_t> data;  // every byte, when keeping data
};

struct SearchResult {
  int count;
  std::vector<RecordFileInfo> entries;
  std::thread::id thread;
};

struct TalkEvent {
  Long handle;
  std::uint64_t bytes;
};

class CallbackRecorder {
 public:
  explicit CallbackRecorder(bool keepStreamData = false) : m_keepData(keepStreamData) {}

  UserValue user() const { return reinterpret_cast<UserValue>(this); }

  static void QORV_CALLBACK onMessage(Long handle, int code, const std::uint8_t* state, int count,
                                      UserValue user);
  static void QORV_CALLBACK onDisconnect(Long handle, const char* address, int port,
                                         UserValue user);
  static int QORV_CALLBACK onStream(Long handle, int dataType, const std::uint8_t* data, int size,
                                    UserValue user);
  static void QORV_CALLBACK onProgress(Long handle, int total, int position, UserValue user);
  static void QORV_CALLBACK onSearch(RecordFileInfo* entries, int count, UserValue user);
  static void QORV_CALLBACK onTalk(Long handle, const char* data, ULong size,
                                   std::uint8_t audioFlag, UserValue user);

  std::vector<AlarmEvent> alarms() const;
  std::vector<DisconnectEvent> disconnects() const;
  std::vector<ProgressEvent> progress(Long handle) const;
  StreamStats stream(Long handle) const;
  std::vector<SearchResult> searches() const;
  std::vector<TalkEvent> talks() const;
  std::vector<std::thread::id> callbackThreads() const;

  // Waits until `ready` holds, checking after every recorded callback; false on timeout.
  // `ready` may use the accessors above.
  bool waitFor(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForBlocks(Long handle, std::uint64_t blocks,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForSearches(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The value a stream callback returns to the plug-in.
  void setStreamResult(int result) { m_streamResult = result; }

 private:
  void note();  // called with m_mutex held, after a change

  const bool m_keepData;
  int m_streamResult = 1;
  mutable std::mutex m_mutex;  // guards everything below
  mutable std::condition_variable m_changed;
  std::uint64_t m_version = 0;  // counts recorded callbacks
  std::vector<AlarmEvent> m_alarms;
  std::vector<DisconnectEvent> m_disconnects;
  std::vector<ProgressEvent> m_progress;
  std::map<Long, StreamStats> m_streams;
  std::vector<SearchResult> m_searches;
  std::vector<TalkEvent> m_talks;
  std::vector<std::thread::id> m_threads;
};

}  // namespace qorv::test
