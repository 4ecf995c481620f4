// Running another program to its end with a time limit, its output captured: the demo's
// ffprobe check, and the end-to-end tests that drive qorv-host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::host::cli {

struct ProgramRun {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up on PATH
  std::vector<std::string> env;   // NAME=value, added to (or replacing in) this environment
  std::string workingDirectory;   // empty: this process's; then give argv[0] absolute
  std::chrono::milliseconds timeout{10000};
};

struct ProgramResult {
  bool started = false;
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if one did
  bool timedOut = false;  // it was stopped (SIGTERM, then SIGKILL) at the time limit
  std::string out;
  std::string err;
  std::string error;  // why it did not start
};

// Starts the program with stdin on /dev/null and waits for it, at most `timeout`.
ProgramResult runProgram(const ProgramRun& run);

// The path of an executable `name` on PATH, if there is one.
std::optional<std::string> findOnPath(std::string_view name);

}  // namespace qorv::host::cli
