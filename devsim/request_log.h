// Every operation a simulated device received, in order, for tests and for the
// simulator's own console output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::devsim {

struct LogEntry {
  std::uint64_t seq = 0;  // 1, 2, ... within the site
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wallTime;  // when, on the host's clock
  double sinceStart = 0;  // seconds from the log's start (the site's start) to `at`
  std::string device;
  std::uint64_t session = 0;  // connection number within the site; 0 = no connection
  std::string op;             // wire op name, or an event ("session.open", "alarm", ...)
  nlohmann::json args;        // the request's arguments (passwords are never logged)
  std::int64_t status = 0;    // answer status; -1 = not answered
  std::string fault;          // the fault that shaped the answer, if any

  std::string describe() const;
  // wallTime as ISO 8601 local time with milliseconds and UTC offset,
  // "2026-12-24T19:40:01.123+01:00".
  std::string isoTime() const;
};

class RequestLog {
 public:
  using Sink = std::function<void(const LogEntry&)>;

  // What sinceStart counts from: the log's creation, which is the site's start.
  std::chrono::steady_clock::time_point started() const { return started_; }

  void append(LogEntry entry);
  std::vector<LogEntry> entries() const;
  // Entries of one device and op (either may be empty for "any").
  std::vector<LogEntry> find(std::string_view device, std::string_view op) const;
  void clear();

  // Waits until `match` holds for some entry; the first such entry.
  std::optional<LogEntry> waitFor(const std::function<bool(const LogEntry&)>& match,
                                  std::chrono::milliseconds timeout) const;
  std::optional<LogEntry> waitFor(std::string_view device, std::string_view op,
                                  std::chrono::milliseconds timeout) const;

  // Called for every new entry, under the log's lock (keep it short).
  void setSink(Sink sink);

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable added_;
  std::vector<LogEntry> entries_;
  std::uint64_t nextSeq_ = 1;
  Sink sink_;
};

}  // namespace qorv::devsim
