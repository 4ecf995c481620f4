// Plug-in calls that may block for long (a login to a device that does not answer, a live
// view that opens slowly, a release that waits for the plug-in's own threads) run on a
// thread of their own while the tool waits for them, so that Ctrl+C ends the command within
// kInterruptBound of being noticed: a call still inside the plug-in then is left to it. What
// it uses lives with it (its arguments are the call's own), the library stays loaded, and
// the program ends without waiting for it (callsLeftRunning(), main()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "waiting.h"

namespace qorv::host::cli {

// How long after the interrupt is noticed the tool still waits for the plug-in, in all.
inline constexpr auto kInterruptBound = std::chrono::milliseconds(250);
// A wait that starts after that still gets this long: a quick call (a release, a logout)
// is not given up on only because others used the time.
inline constexpr auto kShortestInterruptWait = std::chrono::milliseconds(100);

class PluginCall : public std::enable_shared_from_this<PluginCall> {
 public:
  // Starts `work` on a thread of its own.
  static std::shared_ptr<PluginCall> start(std::function<void()> work);

  ~PluginCall();
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

  // Waits for the work to end: true when it did; false when an interrupt came first and the
  // bound passed (the work goes on, counted by callsLeftRunning() until it ends).
  bool waitInterruptibly();
  // Waits for the work to end, however long that takes.
  void wait();

 private:
  PluginCall() = default;
  void finish();
  void leaveRunning();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
  bool m_leftRunning = false;
  std::thread m_thread;
};

// Calls left running after an interrupt that have not returned yet.
std::size_t callsLeftRunning();
// Those calls, for a clean-up that must come after them.
std::vector<std::shared_ptr<PluginCall>> callsStillLeftRunning();

}  // namespace qorv::host::cli
