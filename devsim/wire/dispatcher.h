// A thread of its own that runs queued work in order: SDK stand-ins call their users'
// callbacks here, so a slow or blocking callback holds up neither the network threads
// nor the caller of the SDK, and a callback may call back into the SDK.
//
// The queue is measured in bytes of the work items; crossing the high mark calls
// `onFull` (pause the producer), falling below the low mark calls `onDrained`. Both run
// with no lock held, `onFull` on the posting thread and `onDrained` on the dispatcher's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qorv::wire {

class Dispatcher {
 public:
  Dispatcher(std::size_t highMark, std::size_t lowMark, std::function<void()> onFull,
             std::function<void()> onDrained);
  ~Dispatcher();  // runs what is queued, then joins
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> work, std::size_t bytes = 0);
  // Stops taking work, runs what is queued and joins (from the dispatcher thread itself
  // it only stops taking work). Any thread, any number of times.
  void stop();
  bool onDispatcherThread() const { return std::this_thread::get_id() == workerId_.load(); }

 private:
  struct Item {
    std::function<void()> work;
    std::size_t bytes;
  };
  void run();

  const std::size_t highMark_;
  const std::size_t lowMark_;
  std::function<void()> onFull_;
  std::function<void()> onDrained_;

  std::mutex mutex_;  // guards queue_, queuedBytes_, full_, stopping_
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  bool full_ = false;
  bool stopping_ = false;
  std::atomic<std::thread::id> workerId_{};
  std::mutex joinMutex_;  // guards joining thread_
  std::thread thread_;
};

}  // namespace qorv::wire
