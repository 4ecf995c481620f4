// The stand-ins' callback pool: lanes keep their order and run one item at a time while
// lanes run side by side on a few threads; close() keeps its promise from every kind of
// thread without deadlocking a pool that has no thread to spare.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qorv_sdk_client/dispatcher.h"

namespace qorv::sdk_client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DispatchPool::Lane> plainLane(DispatchPool& pool) {
  return pool.lane(SIZE_MAX, 0, nullptr, nullptr);
}

TEST(DispatchPool, LanesKeepTheirOrderAndNeverOverlapWhileRunningSideBySide) {
  constexpr int kLanes = 24, kItems = 300, kProducers = 4;
  DispatchPool pool(3);
  struct Seen {
    std::vector<int> order;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
  };
  std::vector<Seen> seen(kLanes);
  std::vector<std::shared_ptr<DispatchPool::Lane>> lanes;
  for (int i = 0; i < kLanes; ++i) lanes.push_back(plainLane(pool));
  std::atomic<int> concurrent{0}, mostConcurrent{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int n = 0; n < kItems; ++n)
        for (int l = p; l < kLanes; l += kProducers)
          lanes[l]->post([&, l, n] {
            Seen& s = seen[l];
            if (s.inside.exchange(true)) ++s.overlaps;
            const int now = ++concurrent;
            for (int m = mostConcurrent.load();
                 now > m && !mostConcurrent.compare_exchange_weak(m, now);) {
            }
            s.order.push_back(n);
            if (n % 50 == 0) std::this_thread::sleep_for(1ms);
            --concurrent;
            s.inside = false;
          });
    });
  for (auto& t : producers) t.join();
  for (auto& lane : lanes) lane->close();  // from outside: returns once all ran

  for (int l = 0; l < kLanes; ++l) {
    ASSERT_EQ(seen[l].order.size(), std::size_t(kItems)) << "lane " << l;
    for (int n = 0; n < kItems; ++n) ASSERT_EQ(seen[l].order[n], n) << "lane " << l;
    EXPECT_EQ(seen[l].overlaps.load(), 0) << "lane " << l;
  }
  EXPECT_GT(mostConcurrent.load(), 1);  // lanes did not wait for each other
  EXPECT_LE(mostConcurrent.load(), 3);
}

// close() from each kind of thread, on a pool of one thread where waiting for another
// lane's queue would never end.
TEST(DispatchPool, CloseFromOutsideFromItsOwnWorkAndFromAnotherLane) {
  DispatchPool pool(1);
  std::mutex m;
  std::vector<std::string> ran;
  const auto note = [&](std::string what) {
    std::lock_guard lock(m);
    ran.push_back(std::move(what));
  };
  const auto snapshot = [&] {
    std::lock_guard lock(m);
    return ran;
  };

  // Outside: what was queued ran when close() returns; later posts are dropped.
  auto a = plainLane(pool);
  for (int i = 0; i < 3; ++i)
    a->post([&, i] {
      std::this_thread::sleep_for(5ms);
      note("a" + std::to_string(i));
    });
  a->close();
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"a0", "a1", "a2"}));
  a->post([&] { note("late"); });

  // Its own work: close() returns at once, what was queued behind still runs.
  ran.clear();
  auto b = plainLane(pool);
  std::promise<void> go;
  auto started = go.get_future().share();
  b->post([started] { started.wait(); });  // holds the lane until both are queued
  b->post([&] {
    b->close();
    note("b1 closed");
  });
  b->post([&] { note("b2"); });
  go.set_value();
  b->close();
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"b1 closed", "b2"}));

  // Another lane's work: the closed lane's queue is dropped instead of waited for.
  ran.clear();
  auto c = plainLane(pool);
  auto d = plainLane(pool);
  std::promise<void> release;
  auto gate = release.get_future().share();
  c->post([&, gate] {
    gate.wait();
    d->close();
    note("c closed d");
  });
  d->post([&] { note("d0"); });
  release.set_value();
  c->close();
  d->close();
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"c closed d"}));
  EXPECT_TRUE(pool.stop());
}

TEST(DispatchPool, BackpressureCrossesTheHighMarkOnceAndDrainsAtTheLowMark) {
  DispatchPool pool(1);
  std::atomic<int> full{0}, drained{0};
  auto lane = pool.lane(
      100, 40, [&] { ++full; }, [&] { ++drained; });
  std::promise<void> release;
  auto gate = release.get_future().share();
  lane->post([gate] { gate.wait(); }, 0);  // holds the lane while the queue fills
  std::this_thread::sleep_for(10ms);
  std::vector<int> drainedBefore;
  for (int i = 0; i < 6; ++i) lane->post([&] { drainedBefore.push_back(drained.load()); }, 30);
  EXPECT_EQ(full.load(), 1);  // 120 > 100, once
  EXPECT_EQ(drained.load(), 0);
  release.set_value();
  lane->close();
  EXPECT_EQ(drained.load(), 1);
  // 180 bytes queued; each item taken leaves 150, 120, 90, 60, then 30 <= 40: drained
  // before the fifth runs.
  EXPECT_EQ(drainedBefore, (std::vector<int>{0, 0, 0, 0, 1, 1}));
}

// Lanes whose work blocks hold their threads, not the pool: the other lanes still run,
// on threads added for them, and no more threads than the maximum ever run.
TEST(DispatchPool, BlockedLanesDelayOnlyThemselvesWithinTheThreadLimit) {
  constexpr unsigned kBase = 2, kMax = 6;
  for (const int blocked : {1, 2, 5}) {
    SCOPED_TRACE(blocked);
    DispatchPool pool(kBase, kMax);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::shared_ptr<DispatchPool::Lane>> stuck;
    for (int i = 0; i < blocked; ++i) {
      stuck.push_back(plainLane(pool));
      stuck.back()->post([gate] { gate.wait(); });
    }
    auto free = plainLane(pool);
    std::promise<void> ran;
    free->post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready)
        << "a lane waited for blocked ones";
    EXPECT_LE(pool.threadCount(), kMax);
    release.set_value();
    for (auto& lane : stuck) lane->close();
    free->close();
    EXPECT_TRUE(pool.stop());
  }
}

TEST(DispatchPool, StopRunsWhatIsQueuedAndRefusesItsOwnThreads) {
  DispatchPool pool(2);
  auto lane = plainLane(pool);
  std::atomic<int> ran{0};
  std::atomic<bool> refused{false};
  lane->post([&] { refused = !pool.stop() && pool.onPoolThread(); });
  for (int i = 0; i < 50; ++i) lane->post([&] { ++ran; });
  EXPECT_TRUE(pool.stop());
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(pool.onPoolThread());
  lane->post([&] { ++ran; });  // after stop: dropped, never run
  lane->close();
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace qorv::sdk_client
