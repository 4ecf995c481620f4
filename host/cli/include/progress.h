// Progress of long work (download, discovery wait, live capture, playback) on stderr: a
// bar redrawn in place on a terminal, plain lines at each tenth otherwise, nothing when
// disabled (--quiet, or --json without a terminal). Transfers show bytes, speed and the
// time left, as download tools do; a finished bar stands at 100%.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qorv::host::cli {

class Output;

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(std::ostream& err, std::string label, bool terminal, bool enabled);
  // The usual form: stderr, terminal and enabled taken from the command's output.
  ProgressBar(Output& output, std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // `fraction` 0..1 (clamped); `detail` follows the percentage.
  void update(double fraction, std::string_view detail, Clock::time_point now = Clock::now());
  // A transfer: `bytes` of `total` (when known), the speed since the first call and the
  // time left ("2.00 MiB of 8.00 MiB  1.00 MiB/s  ETA 0:06").
  void transfer(double fraction, std::uint64_t bytes, std::optional<std::uint64_t> total,
                Clock::time_point now = Clock::now());
  // The work is done: the bar at 100% with a summary; its line ends. (Work that failed
  // leaves the bar where it was; the destructor ends the line.)
  void finish(std::string_view summary);

 private:
  void draw(double fraction, std::string_view detail);

  std::ostream& m_err;
  std::string m_label;
  bool m_terminal;
  bool m_enabled;
  bool m_started = false;
  bool m_finished = false;
  int m_lastTenth = -1;
  double m_fraction = 0;
  Clock::time_point m_lastDraw{};
  std::optional<Clock::time_point> m_transferStart;
};

}  // namespace qorv::host::cli
