/*
 * Keeps the requests in arrival order under one mutex and lets callers wait for one that matches.
 * append numbers and stamps an entry, passes it to the sink, stores it and wakes the waiters. The
 * sink and the match functions run with the mutex held, so they must not call back into the log.
 */
#include "devsim/request_log.h"

#include <cstdio>
#include <ctime>

namespace qorv::devsim {

// Leaves out what is empty or zero: session 7 asking for an offline device ends in " -> status 3",
// and a plain success shows no status.
std::string LogEntry::describe() const {
  std::string text = device.empty() ? "site" : device;
  if (session) text += " #" + std::to_string(session);
  text += " " + op;
  if (!args.empty()) text += " " + args.dump();
  if (status != 0) text += status < 0 ? " -> no answer" : " -> status " + std::to_string(status);
  if (!fault.empty()) text += " [fault: " + fault + "]";
  return text;
}

std::string LogEntry::isoTime() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(wallTime.time_since_epoch()).count();
  // Rounds down before 1970 too, so the milliseconds stay in 0 to 999: for ms = -1, seconds is -1
  // and the remainder 999.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32], offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
  char text[48];
  // Splits the offset to put in a colon: "+0200" is printed as "+02" and "00", giving "+02:00".
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date,
                static_cast<int>(ms - seconds * 1000LL), offset, offset + 3);
  return text;
}

void RequestLog::append(LogEntry entry) {
  std::lock_guard lock(mutex_);
  entry.seq = nextSeq_++;
  // A time the caller has set is kept; a default one means now.
  if (entry.at == std::chrono::steady_clock::time_point{})
    entry.at = std::chrono::steady_clock::now();
  if (entry.wallTime == std::chrono::system_clock::time_point{})
    entry.wallTime = std::chrono::system_clock::now();
  entry.sinceStart = std::chrono::duration<double>(entry.at - started_).count();
  if (sink_) sink_(entry);
  entries_.push_back(std::move(entry));
  added_.notify_all();
}

std::vector<LogEntry> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LogEntry> RequestLog::find(std::string_view device, std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<LogEntry> out;
  for (const auto& e : entries_)
    if ((device.empty() || e.device == device) && (op.empty() || e.op == op)) out.push_back(e);
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<LogEntry> RequestLog::waitFor(const std::function<bool(const LogEntry&)>& match,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  std::optional<LogEntry> found;
  // The predicate is tested before the first wait, so an entry already in the log matches at once.
  // checked spares testing old entries again at each wake-up.
  added_.wait_for(lock, timeout, [&] {
    if (checked > entries_.size()) checked = 0;  // cleared meanwhile
    for (; checked < entries_.size(); ++checked)
      if (match(entries_[checked])) {
        found = entries_[checked];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<LogEntry> RequestLog::waitFor(std::string_view device, std::string_view op,
                                            std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const LogEntry& e) { return (device.empty() || e.device == device) && e.op == op; },
      timeout);
}

void RequestLog::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

}  // namespace qorv::devsim
