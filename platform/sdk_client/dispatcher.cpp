#include "platform/sdk_client/dispatcher.h"

namespace qorv::wire {

namespace {

// The pool and the lane whose work this thread runs, if any.
thread_local const DispatchPool* t_pool = nullptr;
thread_local const DispatchPool::Lane* t_lane = nullptr;

}  // namespace

DispatchPool::DispatchPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

DispatchPool::~DispatchPool() {
  if (stop()) return;
  // Only reachable when the last owner let go from inside a callback: every other
  // thread is joined, this one returns right after that callback.
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard join(joinMutex_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard join(joinMutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  return true;
}

// Items a lane runs in a row before the other lanes get their turn: a busy lane stays on
// one thread instead of being handed to another one item at a time, and none starves.
constexpr int kItemsPerTurn = 64;

void DispatchPool::run() {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping and nothing left
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lane->scheduled_ = false;
    lane->running_ = true;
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

}  // namespace qorv::wire
