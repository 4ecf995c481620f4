#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "output.h"

namespace qorv::host::cli {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

ProgressBar::ProgressBar(std::ostream& err, std::string label, bool terminal, bool enabled)
    : m_err(err), m_label(std::move(label)), m_terminal(terminal), m_enabled(enabled) {}

ProgressBar::ProgressBar(Output& output, std::string label)
    : ProgressBar(output.err(), std::move(label), output.terminal(),
                  !output.quiet() && (output.terminal() || !output.json())) {}

ProgressBar::~ProgressBar() {
  // A bar left half drawn (the work failed) gets its line ended.
  if (m_enabled && m_terminal && m_started && !m_finished) {
    m_err << '\n';
    m_err.flush();
  }
}

void ProgressBar::update(double fraction, std::string_view detail, Clock::time_point now) {
  if (!m_enabled || m_finished) return;
  if (!(fraction >= 0)) fraction = 0;  // also NaN
  fraction = std::min(fraction, 1.0);
  m_fraction = fraction;
  if (m_terminal) {
    if (m_started && now - m_lastDraw < kRedrawInterval && fraction < 1) return;
    m_lastDraw = now;
    draw(fraction, detail);
    return;
  }
  const int tenth = static_cast<int>(std::floor(fraction * 10));
  if (tenth <= m_lastTenth) return;
  m_lastTenth = tenth;
  m_started = true;
  m_err << m_label << ": " << tenth * 10 << "%";
  if (!detail.empty()) m_err << " " << detail;
  m_err << '\n';
  m_err.flush();
}

void ProgressBar::draw(double fraction, std::string_view detail) {
  m_started = true;
  const int filled = static_cast<int>(std::lround(fraction * kBarWidth));
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  m_err << '\r' << m_label << " [" << std::string(filled, '#')
        << std::string(kBarWidth - filled, '.') << "] " << percent;
  if (!detail.empty()) m_err << " " << detail;
  m_err << "\x1b[K";
  m_err.flush();
}

namespace {

// "0:06", "12:30", "1:02:03".
std::string clockText(double seconds) {
  const long long s = std::llround(std::max(seconds, 0.0));
  char buffer[32];
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
  return buffer;
}

}  // namespace

void ProgressBar::transfer(double fraction, std::uint64_t bytes, std::optional<std::uint64_t> total,
                           Clock::time_point now) {
  if (!m_transferStart) m_transferStart = now;
  const double seconds = std::chrono::duration<double>(now - *m_transferStart).count();
  std::string detail = formatBytes(bytes);
  if (total && *total > 0) detail += " of " + formatBytes(*total);
  if (seconds > 0) {
    detail += "  " + formatBytes(static_cast<std::uint64_t>(bytes / seconds)) + "/s";
    if (fraction > 0 && fraction < 1)
      detail += "  ETA " + clockText(seconds * (1 - fraction) / fraction);
  }
  update(fraction, detail, now);
}

void ProgressBar::finish(std::string_view summary) {
  if (!m_enabled || m_finished) return;
  m_finished = true;
  m_fraction = 1.0;
  if (m_terminal) {
    draw(m_fraction, summary);
    m_err << '\n';
  } else {
    if (m_lastTenth < 10) m_err << m_label << ": 100%\n";
    m_err << m_label << ": done";
    if (!summary.empty()) m_err << " " << summary;
    m_err << '\n';
  }
  m_err.flush();
}

}  // namespace qorv::host::cli
