// qorv-devsim as a user runs it: start, print the site, take control commands, stop on
// SIGINT.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "devsim/control.h"

namespace {

using namespace std::chrono_literals;

// Runs the simulator binary as a real child process and checks what a user would see: its printed
// lines and its exit status. Child forks and executes the program with stdout on a pipe; line()
// takes that output apart under a deadline, and wait() collects the exit status. The destructor
// kills and reaps a child that was not waited for, so a failed assertion leaves no simulator
// running.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  explicit Child(std::vector<std::string> args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      close(pipeFds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit ends the forked copy without running the test
      // process's exit handlers.
      _exit(127);
    }
    // While the parent held this write end open, read() would never report end of output after the
    // child exits.
    close(pipeFds[1]);
    out = pipeFds[0];
  }
  // The next line of output, or nothing after the timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read may bring several lines: after "a\nb\nc" this call returns "a", the next "b"
      // without polling, and "c" waits for its newline.
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      // The timeout covers the whole line, not each read: with 5 s allowed and 2 s spent, poll
      // gets 3000 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Exit status, waiting at most `timeout`; kills a child that hangs.
  int wait(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      usleep(10000);
    }
    // The child is reaped, so the destructor must not signal a pid the system may have reused.
    pid = -1;
    // Death by a signal gives -1, so the 0 expected after SIGINT means the program handled it and
    // exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

TEST(Program, RunsTheDefaultSiteTakesCommandsAndStopsOnSigint) {
  Child sim({"./qorv-devsim", "--free-ports", "--json"});
  ASSERT_GT(sim.pid, 0);
  const auto first = sim.line();
  ASSERT_TRUE(first) << "no start-up line";
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object check and
  // prints the line.
  const auto site = nlohmann::json::parse(*first, nullptr, false);
  ASSERT_TRUE(site.is_object()) << *first;
  ASSERT_EQ(site["devices"].size(), 4u);
  EXPECT_EQ(site["devices"][0]["name"], "recorder");
  EXPECT_EQ(site["devices"][0]["users"][0], "admin");
  const int control = site["controlPort"];
  ASSERT_GT(control, 0);

  Child alarm({"./qorv-devsim", "alarm", "--control-port", std::to_string(control), "--device", "recorder",
               "--type", "3", "--channel", "2"});
  EXPECT_EQ(alarm.wait(), 0);
  bool logged = false;
  for (int i = 0; i < 20 && !logged; ++i) {
    const auto l = sim.line(2s);
    if (!l) break;
    logged = l->find("recorder alarm") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "the running simulator logs what it was told";

  Child wrong({"./qorv-devsim", "alarm", "--control-port", std::to_string(control), "--device", "nope",
               "--type", "3"});
  EXPECT_EQ(wrong.wait(), 1);

  kill(sim.pid, SIGINT);
  bool stopped = false;
  while (const auto l = sim.line(3s)) stopped = stopped || l->find("stopped (SIGINT)") != std::string::npos;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sim.wait(), 0);
}

TEST(Program, RefusesABadSiteFile) {
  // Status 2 is distinct from the 1 of a refused command and the 127 of a failed exec.
  Child sim({"./qorv-devsim", "--config", "/nonexistent/site.json"});
  EXPECT_EQ(sim.wait(), 2);
}

}  // namespace
