// A program a test starts in the background, one of its output streams read line by line
// (or counted as bytes); it is ended with SIGKILL when the object goes, unless stopped
// before.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qorv::test {

class ChildProcess {
 public:
  // Which output the test reads; with stderr read, stdout goes to /dev/null. With stdout
  // read, stderr goes to `errorFile` when one is named (else it stays the test's).
  enum class Reads { standardOutput, standardError };

  ChildProcess(std::vector<std::string> argv, Reads reads, const std::string& errorFile = {}) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reads == Reads::standardOutput) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (m_pid > 0)
      m_fd = fds[0];
    else
      ::close(fds[0]);
  }
  ~ChildProcess() {
    stop(SIGKILL);
    if (m_fd >= 0) ::close(m_fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // The next whole line, or nothing when none comes within `timeout` (or the stream ends).
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string text = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        m_seen += text + "\n";
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      // With no time left, still what is already written.
      const int wait = static_cast<int>(std::max<long long>(0, left.count()));
      if (m_fd < 0 || ::poll(&p, 1, wait) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines up to and with the first for which `last` holds; nothing when it does not come
  // within `timeout`.
  std::optional<std::vector<std::string>> linesUntil(
      const std::function<bool(const std::string&)>& last, std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto next = line(std::max(left, std::chrono::milliseconds(0)));
      if (!next) return std::nullopt;
      lines.push_back(*next);
      if (last(lines.back())) return lines;
    }
  }

  // Reads and drops output until `count` bytes came in all (true), the stream ends or
  // `timeout` passes.
  bool readBytes(std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (m_bytes < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (m_fd < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, std::min(sizeof chunk, count - m_bytes));
      if (n <= 0) return false;
      m_bytes += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes the test's end of the output: the program's next write finds no reader.
  void closeOutput() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // The exit code once it exits within `timeout` (-1 when a signal ended it); nothing while
  // it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends `signal` and waits up to `timeout` for the exit; the exit code, or -1 (ended by a
  // signal, or still running after `timeout`).
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, signal);
    if (const auto code = waitExit(timeout)) return *code;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return -1;
  }

  // Every line read so far.
  const std::string& seen() const { return m_seen; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::size_t m_bytes = 0;  // counted by readBytes
  std::string m_buffer;
  std::string m_seen;
};

}  // namespace qorv::test
