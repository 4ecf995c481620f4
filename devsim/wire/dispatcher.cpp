#include "devsim/wire/dispatcher.h"

namespace qorv::wire {

Dispatcher::Dispatcher(std::size_t highMark, std::size_t lowMark, std::function<void()> onFull,
                       std::function<void()> onDrained)
    : highMark_(highMark),
      lowMark_(lowMark),
      onFull_(std::move(onFull)),
      onDrained_(std::move(onDrained)),
      thread_([this] { run(); }) {}

Dispatcher::~Dispatcher() {
  stop();
  // Only reachable when the last owner let go from inside a callback; the thread then
  // returns right after that callback.
  std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.detach();
}

void Dispatcher::post(std::function<void()> work, std::size_t bytes) {
  bool becameFull = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back({std::move(work), bytes});
    queuedBytes_ += bytes;
    if (!full_ && queuedBytes_ > highMark_) full_ = becameFull = true;
  }
  wake_.notify_one();
  if (becameFull && onFull_) onFull_();
}

void Dispatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (onDispatcherThread()) return;
  std::lock_guard join(joinMutex_);  // two stoppers must not join at once
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::run() {
  workerId_.store(std::this_thread::get_id());
  for (;;) {
    Item item;
    bool drained = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      item = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= item.bytes;
      if (full_ && queuedBytes_ <= lowMark_) {
        full_ = false;
        drained = true;
      }
    }
    if (drained && onDrained_) onDrained_();
    item.work();
  }
}

}  // namespace qorv::wire
