#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace qorv::host::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How long a program stopped at its time limit may take to end after SIGTERM.
constexpr auto kTermGrace = std::chrono::seconds(2);

// Both ends close on exec, so children started at the same time by other threads do not
// keep each other's pipes open.
class Pipe {
 public:
  Pipe() {
    // On failure both ends become -1, so ok() needs to test only one and the closing functions
    // skip them.
    if (::pipe2(m_fds, O_CLOEXEC) != 0) m_fds[0] = m_fds[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return m_fds[0] >= 0; }
  int read() const { return m_fds[0]; }
  int write() const { return m_fds[1]; }
  void closeRead() { closeFd(m_fds[0]); }
  void closeWrite() { closeFd(m_fds[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Without the reset, the destructor would close the number a second time after an early
    // closeWrite(), when it may already belong to another file.
    fd = -1;
  }
  int m_fds[2];
};

// Ties init and destroy to a scope, so early returns clean up. Copying is off because two owners
// would destroy the same actions twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&m_actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
};

// This process's environment with `overrides` applied.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // The map holds the latest item for each name and `order` the place where the name was first
  // seen. With A=1 inherited and A=2 as override, the result has a single A=2 in the old place.
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& item) {
    const std::string name = item.substr(0, item.find('='));
    if (byName.find(name) == byName.end()) order.push_back(name);
    byName[name] = item;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const std::string& item : overrides) put(item);
  std::vector<std::string> merged;
  for (const std::string& name : order) merged.push_back(byName[name]);
  return merged;
}

// The pointers lead into `items`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the array for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> p;
  for (std::string& item : items) p.push_back(item.data());
  p.push_back(nullptr);
  return p;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      // A short read means the pipe is empty for now: 10000 waiting bytes come as 8192 and 1808,
      // then this returns. After a full buffer the next read may find nothing, so the descriptor
      // must be non-blocking.
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, and errors other than "nothing there yet" are treated like
    // it.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::optional<std::string> findOnPath(std::string_view name) {
  // A name with a slash is returned as it is, without a test that it exists.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry means the current folder: /usr/bin::/bin is searched as /usr/bin, then ".",
    // then /bin.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + std::string(name);
    struct stat info {};
    // The file type is tested as well, since a folder can also pass the X_OK test.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ProgramResult runProgram(const ProgramRun& run) {
  ProgramResult result;
  if (run.argv.empty()) {
    result.error = "no program given";
    return result;
  }
  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write(), STDERR_FILENO);
  if (!run.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), run.workingDirectory.c_str());

  std::vector<std::string> args = run.argv;
  std::vector<std::string> env = mergedEnvironment(run.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0].c_str(), actions.get(), nullptr, argv.data(), envp.data());
  out.closeWrite();
  err.closeWrite();
  if (rc != 0) {
    result.error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  ::fcntl(out.read(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + run.timeout;
  auto killAt = Clock::time_point::max();
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const auto now = Clock::now();
    if (!result.timedOut && now >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGTERM);
      killAt = now + kTermGrace;
    }
    if (now >= killAt) {
      ::kill(pid, SIGKILL);
      break;
    }
    const auto until = result.timedOut ? killAt : deadline;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{out.read(), static_cast<short>(outOpen ? POLLIN : 0), 0},
                     {err.read(), static_cast<short>(errOpen ? POLLIN : 0), 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 1, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      outOpen = drain(out.read(), result.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      errOpen = drain(err.read(), result.err);
  }
  // The output may end before the program does: the same limits hold for its exit.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const auto now = Clock::now();
    if (!result.timedOut && now >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGTERM);
      killAt = now + kTermGrace;
    }
    if (now >= killAt) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace qorv::host::cli
