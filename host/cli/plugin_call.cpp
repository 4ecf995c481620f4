#include "plugin_call.h"

#include <algorithm>

namespace qorv::host::cli {

namespace {

// How often a wait looks at the interrupt flag (it is set by a signal, which wakes no one).
constexpr auto kPoll = std::chrono::milliseconds(20);

std::mutex g_leftMutex;
std::vector<std::shared_ptr<PluginCall>> g_left;  // guarded by g_leftMutex

}  // namespace

std::shared_ptr<PluginCall> PluginCall::start(std::function<void()> work) {
  std::shared_ptr<PluginCall> call(new PluginCall());
  call->m_thread = std::thread([call, work = std::move(work)] {
    work();
    call->finish();
  });
  return call;
}

PluginCall::~PluginCall() {
  // The last owner may be the call's own thread, after a waiter gave up on it.
  if (m_thread.joinable()) m_thread.detach();
}

void PluginCall::finish() {
  bool wasLeft = false;
  {
    std::lock_guard lock(m_mutex);
    m_done = true;
    wasLeft = m_leftRunning;
  }
  m_changed.notify_all();
  if (wasLeft) {
    std::lock_guard lock(g_leftMutex);
    g_left.erase(std::remove(g_left.begin(), g_left.end(), shared_from_this()), g_left.end());
  }
}

void PluginCall::leaveRunning() {
  // Under m_mutex, before the work ends: finish() sees the mark and takes it back.
  m_leftRunning = true;
  m_thread.detach();
  std::lock_guard lock(g_leftMutex);
  g_left.push_back(shared_from_this());
}

bool PluginCall::waitInterruptibly() {
  const auto start = SteadyClock::now();
  std::unique_lock lock(m_mutex);
  bool done = false;
  for (;;) {
    if (m_changed.wait_for(lock, kPoll, [this] { return m_done; })) {
      done = true;
      break;
    }
    if (!interrupted()) continue;
    const auto bound =
        std::max(interruptNoticed() + kInterruptBound, start + kShortestInterruptWait);
    if (m_changed.wait_until(lock, bound, [this] { return m_done; })) {
      done = true;
      break;
    }
    leaveRunning();
    return false;
  }
  lock.unlock();
  if (done && m_thread.joinable()) m_thread.join();
  return true;
}

void PluginCall::wait() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return m_done; });
}

std::size_t callsLeftRunning() {
  std::lock_guard lock(g_leftMutex);
  return g_left.size();
}

std::vector<std::shared_ptr<PluginCall>> callsStillLeftRunning() {
  std::lock_guard lock(g_leftMutex);
  return g_left;
}

}  // namespace qorv::host::cli
