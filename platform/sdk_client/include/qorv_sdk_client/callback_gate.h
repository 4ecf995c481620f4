// A callback slot that can be closed: once close() returns, the callback is not running
// (unless the closing thread is itself inside it) and will not run again until reopen().
// SDK stand-ins put one in front of every user callback, so that a stop call can promise
// the user that nothing of the stopped thing calls them any more.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qorv::sdk_client {

class CallbackGate {
 public:
  // Runs `call` unless the gate is closed; false when it did not run.
  template <class F>
  bool run(F&& call) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      ++busy_;
    }
    const CallbackGate* outer = current();
    current() = this;
    call();
    current() = outer;
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    idle_.notify_all();
    return true;
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // A callback that closes its own gate is still running: do not wait for it.
    const int self = current() == this ? 1 : 0;
    idle_.wait(lock, [&] { return busy_ <= self; });
  }

  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // The gate whose callback this thread is running, if any.
  static const CallbackGate*& current() {
    thread_local const CallbackGate* gate = nullptr;
    return gate;
  }

  mutable std::mutex mutex_;  // guards busy_, closed_
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
};

}  // namespace qorv::sdk_client
