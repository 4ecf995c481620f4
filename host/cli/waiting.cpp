#include "waiting.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace qorv::host::cli {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_hangup{false};
constexpr auto kSlice = std::chrono::milliseconds(100);

extern "C" void onInterruptSignal(int) { g_interrupted.store(true); }
extern "C" void onHangupSignal(int) { g_hangup.store(true); }

}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterruptSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

namespace {

std::mutex g_noticedMutex;
std::optional<SteadyClock::time_point> g_noticed;  // guarded by g_noticedMutex

}  // namespace

bool interrupted() {
  if (!g_interrupted.load()) return false;
  std::lock_guard lock(g_noticedMutex);
  if (!g_noticed) g_noticed = SteadyClock::now();
  return true;
}

SteadyClock::time_point interruptNoticed() {
  if (!interrupted()) return {};
  std::lock_guard lock(g_noticedMutex);
  return *g_noticed;
}

void installHangupHandler() {
  struct sigaction action {};
  action.sa_handler = onHangupSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

bool takeHangup() { return g_hangup.exchange(false); }

double millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void setInterrupted(bool value) {
  std::lock_guard lock(g_noticedMutex);
  g_interrupted.store(value);
  g_noticed.reset();
}

WaitResult waitUntil(std::mutex& mutex, std::condition_variable& changed,
                     const std::function<bool()>& ready, SteadyClock::time_point deadline,
                     const std::function<void()>& tick) {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      const auto until = std::min(deadline, SteadyClock::now() + kSlice);
      if (changed.wait_until(lock, until, ready)) return WaitResult::ready;
    }
    if (tick) tick();
    if (interrupted()) return WaitResult::interrupted;
    if (SteadyClock::now() >= deadline) {
      std::lock_guard lock(mutex);
      return ready() ? WaitResult::ready : WaitResult::timedOut;
    }
  }
}

bool sleepUntil(SteadyClock::time_point deadline, const std::function<void()>& tick,
                const std::function<bool()>& stop) {
  for (;;) {
    if (interrupted() || (stop && stop())) return false;
    const auto now = SteadyClock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_until(std::min(deadline, now + kSlice));
    if (tick) tick();
  }
}

}  // namespace qorv::host::cli
