#include "qorv_sdk_client/dispatcher.h"

#include <algorithm>
#include <iterator>

#include <pthread.h>

namespace qorv::sdk_client {

namespace {

// The pool and the lane whose work this thread runs, if any.
thread_local const DispatchPool* t_pool = nullptr;
thread_local const DispatchPool::Lane* t_lane = nullptr;

}  // namespace

DispatchPool::DispatchPool(unsigned threads, unsigned maxThreads)
    : base_(threads == 0 ? 1 : threads),
      max_(std::max(maxThreads == 0 ? base_ * 8 : maxThreads, base_)) {
  {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < base_; ++i) addWorker();
  }
  supervisor_ = std::thread([this] { supervise(); });
}

DispatchPool::~DispatchPool() {
  if (stop()) return;
  // Only reachable when the last owner let go from inside a callback: every other
  // thread is joined, this one returns right after that callback.
  endThreads();
}

void DispatchPool::endThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  stopSupervisor_.notify_all();
  std::lock_guard join(joinMutex_);
  if (supervisor_.joinable()) supervisor_.join();
  // No thread is added any more; the workers run what is queued and return.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id())
      w.thread.detach();
    else
      w.thread.join();
  }
}

void DispatchPool::addWorker() {
  Worker& w = workers_.emplace_back();
  ++liveWorkers_;
  w.thread = std::thread([this, &w] {
    pthread_setname_np(pthread_self(), "sdk-callback");
    run(w);
  });
}

unsigned DispatchPool::threadCount() {
  std::lock_guard lock(mutex_);
  return liveWorkers_;
}

void DispatchPool::supervise() {
  constexpr auto kTick = std::chrono::milliseconds(10);
  std::list<Worker> ended;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stopSupervisor_.wait_for(lock, kTick, [&] { return stopping_; });
    if (stopping_) break;
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->exited) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    if (!ready_.empty() && idleWorkers_ == 0 && liveWorkers_ < max_) {
      const auto now = Clock::now();
      unsigned stuck = 0;
      for (const auto& w : workers_)
        if (w.busy && now - w.since > kStuckAfter) ++stuck;
      if (liveWorkers_ - stuck < base_) addWorker();
    }
    if (!ended.empty()) {
      lock.unlock();
      for (auto& w : ended) w.thread.join();
      ended.clear();
      lock.lock();
    }
  }
}

std::shared_ptr<DispatchPool::Lane> DispatchPool::lane(std::size_t highMark, std::size_t lowMark,
                                                       std::function<void()> onFull,
                                                       std::function<void()> onDrained) {
  return std::make_shared<Lane>(*this, highMark, lowMark, std::move(onFull), std::move(onDrained));
}

bool DispatchPool::onPoolThread() const { return t_pool == this; }

bool DispatchPool::stop() {
  if (onPoolThread()) return false;
  endThreads();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  return true;
}

// Items a lane runs in a row before the other lanes get their turn: a busy lane stays on
// one thread instead of being handed to another one item at a time, and none starves.
constexpr int kItemsPerTurn = 64;

void DispatchPool::run(Worker& self) {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idleWorkers_;
    bool timedOut = false;
    while (!stopping_ && ready_.empty() && !timedOut)
      timedOut = wake_.wait_for(lock, kIdleExit) == std::cv_status::timeout;
    --idleWorkers_;
    if (ready_.empty()) {
      if (stopping_) return;  // stopping and nothing left
      if (liveWorkers_ > base_) {
        // An added thread with nothing to do any more.
        --liveWorkers_;
        self.exited = true;
        return;
      }
      continue;
    }
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lane->scheduled_ = false;
    lane->running_ = true;
    self.busy = true;
    self.since = Clock::now();
    // An empty queue here was dropped by close().
    for (int n = 0; n < kItemsPerTurn && !lane->queue_.empty(); ++n) {
      Item item = std::move(lane->queue_.front());
      lane->queue_.pop_front();
      lane->queuedBytes_ -= item.bytes;
      bool drained = false;
      if (lane->full_ && lane->queuedBytes_ <= lane->lowMark_) {
        lane->full_ = false;
        drained = true;
      }
      lock.unlock();
      t_lane = lane.get();
      if (drained && lane->onDrained_) lane->onDrained_();
      item.work();
      item.work = nullptr;  // its captures go while the lane still counts as running
      t_lane = nullptr;
      lock.lock();
    }
    self.busy = false;
    lane->running_ = false;
    if (!lane->queue_.empty() && !lane->scheduled_) {
      lane->scheduled_ = true;
      ready_.push_back(lane);  // behind the others
      wake_.notify_one();
    }
    lock.unlock();
    idle_.notify_all();
    lane.reset();
    lock.lock();
  }
}

DispatchPool::Lane::Lane(DispatchPool& pool, std::size_t highMark, std::size_t lowMark,
                         std::function<void()> onFull, std::function<void()> onDrained)
    : pool_(pool),
      highMark_(highMark),
      lowMark_(lowMark),
      onFull_(std::move(onFull)),
      onDrained_(std::move(onDrained)) {}

void DispatchPool::Lane::post(std::function<void()> work, std::size_t bytes) {
  bool becameFull = false;
  {
    std::lock_guard lock(pool_.mutex_);
    if (closed_ || pool_.stopped_) return;
    queue_.push_back({std::move(work), bytes});
    queuedBytes_ += bytes;
    if (!full_ && queuedBytes_ > highMark_) full_ = becameFull = true;
    if (!running_ && !scheduled_) {
      scheduled_ = true;
      pool_.ready_.push_back(shared_from_this());
      pool_.wake_.notify_one();
    }
  }
  if (becameFull && onFull_) onFull_();
}

void DispatchPool::Lane::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(pool_.mutex_);
    closed_ = true;
    if (t_lane == this) return;
    if (pool_.onPoolThread()) {
      dropped.swap(queue_);
      queuedBytes_ = 0;
    }
  }
  dropped.clear();  // without the lock: the work's captures may close other lanes
  std::unique_lock lock(pool_.mutex_);
  pool_.idle_.wait(lock, [&] { return !running_ && (queue_.empty() || pool_.stopped_); });
}

bool DispatchPool::Lane::onLane() const { return t_lane == this; }

}  // namespace qorv::sdk_client
