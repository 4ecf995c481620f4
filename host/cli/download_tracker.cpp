/*
 * Folds progress reports of two differing conventions into one state, position and time of last
 * change. Each report goes through onProgress, which first settles the style, then handles the
 * negative signals, then stores the numbers. Once an end state is reached, further reports are
 * only counted.
 */
#include "download_tracker.h"

namespace qorv::host::cli {

DownloadTracker::DownloadTracker(Family family, Clock::time_point start)
    : m_family(family),
      m_style(family == Family::calmoth ? ProgressStyle::bytes : ProgressStyle::percent),
      m_lastChange(start) {}

void DownloadTracker::onProgress(int total, int position, Clock::time_point now) {
  ++m_calls;
  if (ended()) return;
  if (m_family == Family::unknown)
    m_style = total == 100 ? ProgressStyle::percent : ProgressStyle::bytes;
  // Compared before the members are overwritten. The first report counts as a change even when it
  // is 0 of 0, equal to the initial values.
  const bool changed = m_state == State::waiting || total != m_total || position != m_position;
  if (m_style == ProgressStyle::percent) {
    if (position == -1) {
      m_total = total;
      // The -1 carries no position, so the total stands in for it.
      m_position = total;
      m_state = State::complete;
      m_lastChange = now;
      return;
    }
    if (position == -2) {
      m_state = State::failed;
      m_lastChange = now;
      return;
    }
    if (position < 0 || position > total) return;  // not a position
  } else {
    if (position == -1) {
      m_state = State::stalled;
      m_lastChange = now;
      return;
    }
    if (position == -2) {
      m_state = State::diskFull;
      m_lastChange = now;
      return;
    }
    if (position < 0) return;
  }
  m_total = total;
  m_position = position;
  m_state = State::running;
  if (changed) m_lastChange = now;
  // 5000 of 5000 bytes completes here, while 0 of 0 keeps running. In percent style 100 of 100
  // also stays running until the -1 arrives.
  if (m_style == ProgressStyle::bytes && total > 0 && position >= total) m_state = State::complete;
}

double DownloadTracker::fraction() const {
  if (m_state == State::complete) return 1.0;
  // Avoids dividing by zero before a total is known. Stalled and disk-full downloads keep the
  // fraction of their last position.
  if (m_total <= 0) return 0.0;
  return static_cast<double>(m_position) / m_total;
}

const char* downloadStateName(DownloadTracker::State state) {
  switch (state) {
    case DownloadTracker::State::waiting: return "waiting";
    case DownloadTracker::State::running: return "running";
    case DownloadTracker::State::complete: return "complete";
    case DownloadTracker::State::stalled: return "stalled";
    case DownloadTracker::State::diskFull: return "disk full";
    case DownloadTracker::State::failed: return "failed";
  }
  return "?";
}

}  // namespace qorv::host::cli
