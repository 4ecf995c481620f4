#include "plugin_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "tool_stdout.h"

namespace qorv::host::cli {

namespace {

std::atomic<bool> g_shown{false};

void writeAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct Capture {
  int readFd = -1;
  int errFd = -1;  // the tool's stderr
  bool terminal = false;
  std::thread reader;

  void run() {
    std::string pending;
    char chunk[4096];
    auto show = [&](const std::string& line) {
      if (!g_shown.load()) return;
      // On a terminal a progress bar may own the line: clear it, the bar redraws itself.
      writeAll(errFd, std::string(terminal ? "\r\x1b[K" : "") + kPluginLinePrefix + line + "\n");
    };
    for (;;) {
      const ssize_t n = ::read(readFd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        show(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) show(pending);
    ::close(readFd);
  }
};

Capture g_capture;

}  // namespace

void setPluginLinesShown(bool shown) { g_shown.store(shown); }

PluginConsole* PluginConsole::start() {
  std::fflush(stdout);
  std::fflush(stderr);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int fds[2];
  if (out < 0 || err < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return nullptr;
  }
  if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(out);
    ::close(err);
    return nullptr;
  }
  ::close(fds[1]);
  // A plug-in's printf reaches the pipe line by line, not at exit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_capture.readFd = fds[0];
  g_capture.errFd = err;
  g_capture.terminal = ::isatty(err) != 0;
  g_capture.reader = std::thread([] { g_capture.run(); });
  static FdOutputBuffer toolOut(out);  // live to the end of the program, flushed there
  static FdOutputBuffer toolErr(err);
  static PluginConsole console;
  console.m_out = &toolOut;
  console.m_err = &toolErr;
  return &console;
}

void PluginConsole::finish() {
  std::fflush(stdout);
  std::fflush(stderr);
  // The pipe's last writers: the reader sees its end once both are gone.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  if (g_capture.reader.joinable()) g_capture.reader.join();
}

}  // namespace qorv::host::cli
