// Reading download progress the way each plug-in reports it.
#include <gtest/gtest.h>

#include "download_tracker.h"

namespace qorv::host::cli {
namespace {

using State = DownloadTracker::State;
using Clock = DownloadTracker::Clock;

struct Call {
  int total, position;
};

struct Case {
  const char* name;
  Family family;
  std::vector<Call> calls;
  State state;
  double fraction;
};

TEST(DownloadTracker, ReadsEachStyle) {
  const Case cases[] = {
      // Percent: positions repeat, values outside 0..100 are SDK errors, -1 is the end,
      // -2 a download that can no longer progress.
      {"percent running",
       Family::brivane,
       {{100, 0}, {100, 0}, {100, 37}, {100, 200}, {100, -7}},
       State::running,
       0.37},
      {"percent complete", Family::brivane, {{100, 37}, {100, -1}}, State::complete, 1.0},
      {"percent failed", Family::brivane, {{100, 37}, {100, -2}, {100, 37}}, State::failed, 0.37},
      {"percent: other negatives are no signal",
       Family::brivane,
       {{100, 37}, {100, -3}},
       State::running,
       0.37},
      // Bytes: complete when the position reaches the total; -1 stalled; -2 disk full.
      {"bytes running", Family::calmoth, {{8192, 0}, {8192, 2048}}, State::running, 0.25},
      {"bytes complete", Family::calmoth, {{8192, 4096}, {8192, 8192}}, State::complete, 1.0},
      {"bytes stalled", Family::calmoth, {{8192, 1024}, {8192, -1}}, State::stalled, 0.125},
      {"bytes disk full",
       Family::calmoth,
       {{8192, 1024}, {8192, -2}, {8192, 2048}},
       State::diskFull,
       0.125},
      {"bytes: the end is final",
       Family::calmoth,
       {{8192, 8192}, {8192, -1}},
       State::complete,
       1.0},
      {"nothing yet", Family::calmoth, {}, State::waiting, 0.0},
      // Unknown plug-in: a total of 100 reads as percent.
      {"unknown percent", Family::unknown, {{100, 50}, {100, -1}}, State::complete, 1.0},
      {"unknown bytes", Family::unknown, {{4096, 1024}, {4096, -1}}, State::stalled, 0.25},
  };
  for (const Case& c : cases) {
    DownloadTracker tracker(c.family, Clock::now());
    for (const Call& call : c.calls) tracker.onProgress(call.total, call.position, Clock::now());
    EXPECT_EQ(tracker.state(), c.state) << c.name;
    EXPECT_DOUBLE_EQ(tracker.fraction(), c.fraction) << c.name;
    EXPECT_EQ(tracker.calls(), c.calls.size()) << c.name;
  }
}

TEST(DownloadTracker, RepeatedPositionsAreNoProgress) {
  const auto t0 = Clock::now();
  DownloadTracker tracker(Family::brivane, t0);
  tracker.onProgress(100, 10, t0 + std::chrono::seconds(1));
  tracker.onProgress(100, 10, t0 + std::chrono::seconds(5));
  EXPECT_EQ(tracker.lastChange(), t0 + std::chrono::seconds(1));
  tracker.onProgress(100, 11, t0 + std::chrono::seconds(6));
  EXPECT_EQ(tracker.lastChange(), t0 + std::chrono::seconds(6));
}

}  // namespace
}  // namespace qorv::host::cli
