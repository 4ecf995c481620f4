// A program of the bench run as a child process, spoken to line by line: its stdin takes
// commands, its stdout gives answers. Also what the bench reads of a process in /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qorv::bench {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; stderr stays the bench's. Nothing when it cannot start.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // ends a child still running (SIGKILL) and reaps it

  pid_t pid() const { return pid_; }
  bool send(const std::string& line);
  // The next line of its stdout; nothing when it closed it or `timeout` passed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Asks it to end (SIGTERM when `signal`), then waits; the exit status, -1 if killed.
  int finish(bool signal);

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;   // its stdin
  int out_;  // its stdout
  std::string buffered_;
};

// The process's resident memory (VmRSS) in KiB, and its CPU time (user + system) in
// seconds; 0 when it cannot be read.
double residentKiB(pid_t pid);
double cpuSeconds(pid_t pid);

}  // namespace qorv::bench
