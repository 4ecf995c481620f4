// Marks the threads that are running inside a plug-in callback: a vendor SDK thread that
// entered the adapter to deliver data, an alarm or progress, or a worker about to call the
// host. A call that would wait for such a thread (UnInitSDK, or a stop that needs the lock
// the delivery holds) must not be served on it: it would free what that thread is still
// running in, or wait for itself.
#pragma once

class CallbackScope {
 public:
  CallbackScope() noexcept;
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // True while the calling thread is inside at least one CallbackScope.
  static bool active() noexcept;
};
