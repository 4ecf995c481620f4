// The callback threads of an SDK stand-in: a small fixed pool of threads that runs work
// queued on lanes. One lane's work runs in order, one item at a time, on whichever pool
// thread is free; different lanes run side by side. Stand-ins give every login a lane and
// call their users' callbacks there, so a slow or blocking callback holds up neither the
// network threads nor the caller of the SDK, a callback may call back into the SDK, and
// the number of threads does not grow with the number of logins.
//
// A callback that blocks holds its thread, not the pool: when lanes wait while fewer
// than the pool's base number of threads are free to take them (the others stuck in one
// lane's work for longer than kStuckAfter), a supervisor adds a thread, up to the pool's
// maximum; an added thread that finds nothing to do for kIdleExit ends again. So a host
// callback that sleeps delays only its own lane, and the thread count stays bounded.
//
// A lane's queue is measured in bytes of its items; crossing the high mark calls
// `onFull` (pause the producer), falling to the low mark calls `onDrained`. Both run with
// no lock held, `onFull` on the posting thread and `onDrained` on a pool thread.
//
// One mutex (DispatchPool::mutex_) guards the ready list and the state of every lane.
// A lane must not outlive its pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::sdk_client {

class DispatchPool {
 public:
  class Lane;

  static constexpr auto kStuckAfter = std::chrono::milliseconds(20);
  static constexpr auto kIdleExit = std::chrono::seconds(5);

  // `threads` run from the start; at most `maxThreads` (0: eight times as many) ever.
  explicit DispatchPool(unsigned threads, unsigned maxThreads = 0);
  ~DispatchPool();  // stop(); from a pool thread it lets that thread go instead
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  std::shared_ptr<Lane> lane(std::size_t highMark, std::size_t lowMark,
                             std::function<void()> onFull, std::function<void()> onDrained);

  // Runs what every lane has queued, then joins the threads; later posts are dropped.
  // False (nothing done) when called from a pool thread, which cannot join itself.
  bool stop();
  bool onPoolThread() const;
  unsigned threadCount();  // running now

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool busy = false;  // running a lane's turn, since `since`
    Clock::time_point since;
    bool exited = false;  // an added thread that ended; the supervisor joins it
  };
  struct Item {
    std::function<void()> work;
    std::size_t bytes = 0;
  };
  void run(Worker& self);
  void supervise();
  void addWorker();  // under mutex_
  // Stops the supervisor and the workers and joins them (a pool thread itself is let go).
  void endThreads();

  const unsigned base_;
  const unsigned max_;
  std::mutex mutex_;              // guards everything below and every lane's state
  std::condition_variable wake_;  // work is ready, or stopping
  std::condition_variable idle_;  // a lane finished an item
  std::condition_variable stopSupervisor_;
  std::deque<std::shared_ptr<Lane>> ready_;
  bool stopping_ = false;
  bool stopped_ = false;
  unsigned idleWorkers_ = 0;
  unsigned liveWorkers_ = 0;
  std::list<Worker> workers_;
  std::mutex joinMutex_;  // two stoppers must not join at once
  std::thread supervisor_;
};

class DispatchPool::Lane : public std::enable_shared_from_this<Lane> {
 public:
  Lane(DispatchPool& pool, std::size_t highMark, std::size_t lowMark, std::function<void()> onFull,
       std::function<void()> onDrained);

  void post(std::function<void()> work, std::size_t bytes = 0);

  // Stops taking work; any thread, any number of times.
  // - From outside the pool: runs what is queued and returns once none of it runs.
  // - From this lane's own work: returns at once; what is queued still runs after it.
  // - From another lane's work: drops what is queued (the pool may have no thread free
  //   to run it while this one waits) and waits for an item running elsewhere.
  void close();

  // The calling thread is running this lane's work.
  bool onLane() const;

 private:
  friend class DispatchPool;

  DispatchPool& pool_;
  const std::size_t highMark_;
  const std::size_t lowMark_;
  std::function<void()> onFull_;
  std::function<void()> onDrained_;

  // Guarded by pool_.mutex_.
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  bool full_ = false;
  bool closed_ = false;
  bool running_ = false;    // an item of this lane runs on a pool thread
  bool scheduled_ = false;  // in the pool's ready list
};

}  // namespace qorv::sdk_client
