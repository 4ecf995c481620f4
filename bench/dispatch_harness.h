// What the live-dispatch benchmarks share: the host callback that only counts, and the
// timing loop that delivers blocks to streams from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "qorv/plugin_interface.h"

namespace qorv::bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kThreads = 8;  // the "many threads" case

// Bytes the counting host callback received.
inline std::atomic<std::uint64_t> g_received{0};
inline int QORV_CALLBACK countBlock(qorv::Long, int, const std::uint8_t*, int size,
                                    qorv::UserValue) {
  g_received.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
  return 1;
}

// Runs `deliver(stream)` over `streams` streams on `threads` threads, each thread on its
// own streams in turn (no division on the way); ns per block.
template <class Deliver>
double measure(int streams, int threads, std::uint64_t blocksPerThread, Deliver deliver) {
  std::vector<std::thread> workers;
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      int stream = t % streams;
      for (std::uint64_t i = 0; i < blocksPerThread; ++i) {
        deliver(stream);
        stream += threads;
        if (stream >= streams) stream -= streams;
        if (stream >= streams) stream = t % streams;
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& w : workers) w.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / static_cast<double>(blocksPerThread * static_cast<std::uint64_t>(threads));
}

}  // namespace qorv::bench
