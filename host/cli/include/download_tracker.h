// Reads the download progress a plug-in reports. The two plug-ins report differently:
//   percent: total 100, position 0..100 repeated while it does not change, then one -1
//            when the file is complete, or one -2 when it can no longer progress (Brivane);
//   bytes:   total = expected bytes, position = bytes so far, complete when position
//            equals total; -1 = stalled, -2 = disk full (Calmoth).
// The style follows the plug-in family; for an unknown plug-in, a total of 100 reads as
// percent.
#pragma once

#include <chrono>
#include <cstdint>

#include "session.h"

namespace qorv::host::cli {

enum class ProgressStyle { percent, bytes };

class DownloadTracker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { waiting, running, complete, stalled, diskFull, failed };

  DownloadTracker(Family family, Clock::time_point start);

  void onProgress(int total, int position, Clock::time_point now);

  State state() const { return m_state; }
  bool ended() const { return m_state != State::waiting && m_state != State::running; }
  // 0..1 as far as known.
  double fraction() const;
  int total() const { return m_total; }
  int position() const { return m_position; }
  std::uint64_t calls() const { return m_calls; }
  // When the reported position last changed (or the download started).
  Clock::time_point lastChange() const { return m_lastChange; }
  ProgressStyle style() const { return m_style; }

 private:
  Family m_family;
  ProgressStyle m_style;
  State m_state = State::waiting;
  int m_total = 0;
  int m_position = 0;
  std::uint64_t m_calls = 0;
  Clock::time_point m_lastChange;
};

const char* downloadStateName(DownloadTracker::State state);

}  // namespace qorv::host::cli
