// The plug-ins' own console lines (their printf on standard output, Qt's debug stream on
// standard error) are not the tool's output. The tool keeps copies of the real stdout and
// stderr for itself and points descriptors 1 and 2, which the plug-ins write to, at a
// pipe. A reader thread shows what comes through only with -v, each line prefixed, and
// clears a progress bar's line first so the bar is redrawn whole.
#pragma once

#include <streambuf>

namespace qorv::host::cli {

inline constexpr const char* kPluginLinePrefix = "[plug-in] ";

class PluginConsole {
 public:
  // Takes the real stdout and stderr for the tool and starts the capture; null when the
  // descriptors cannot be rearranged (the tool then writes as it is and the plug-ins too).
  static PluginConsole* start();

  std::streambuf* toolOut() { return m_out; }
  std::streambuf* toolErr() { return m_err; }
  // Flushes what the plug-ins buffered, ends the capture and shows the last lines.
  void finish();

 private:
  std::streambuf* m_out = nullptr;
  std::streambuf* m_err = nullptr;
};

// Show the captured lines on the tool's stderr (-v); they are dropped otherwise.
void setPluginLinesShown(bool shown);

}  // namespace qorv::host::cli
