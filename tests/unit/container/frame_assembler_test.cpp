// The frame assembler: whole units out of blocks cut anywhere, what is not a frame
// skipped and counted, and presentation times from frame rate, sample count and arrival.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "qorv_media/frame_assembler.h"
#include "qorv_media/stream_head.h"
#include "tests/support/media_frames.h"

namespace qorv::media {
namespace {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t kind;
  std::uint32_t payload;
  bool key = false;
};

void appendFrame(std::vector<std::uint8_t>& out, const Frame& f, std::uint32_t sequence) {
  MediaFrameHeader h;
  h.kind = f.kind;
  h.keyFlag = f.key ? kVideoKeyFrame : kVideoOtherFrame;
  h.frameRate = 25;
  h.sequence = sequence;
  h.width = 352;
  h.height = 288;
  h.audioRate = 8000;
  h.audioChannels = 1;
  qorv::test::appendMediaFrame(out, h, f.payload, static_cast<std::uint8_t>(sequence + 1));
}

std::vector<std::uint8_t> streamHead() {
  std::vector<std::uint8_t> head(kStreamHeadSize, 0);
  std::memcpy(head.data(), kStreamHeadSync, 4);
  putLe16(head.data() + 4, kStreamHeadVersion);
  putLe32(head.data() + 36, mediaHeaderChecksum(head.data()));
  return head;
}

// Feeds `stream` in blocks of `block` bytes (0: random sizes), all arriving at `at`.
std::vector<MediaUnit> drain(FrameAssembler& reader, const std::vector<std::uint8_t>& stream,
                             std::size_t block, ArrivalClock::time_point at) {
  std::mt19937 rng(3);
  std::vector<MediaUnit> units;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min(block ? block : 1 + rng() % 900, stream.size() - pos);
    reader.feed(std::span(stream).subspan(pos, n), at);
    pos += n;
    while (auto unit = reader.next()) units.push_back(std::move(*unit));
  }
  return units;
}

TEST(FrameAssembler, WholeUnitsOutOfBlocksCutAnywhereAndOtherBytesCounted) {
  const std::vector<Frame> frames = {{kMediaVideo, 900, true}, {kMediaAudio, 320},
                                     {kMediaVideo, 1},         {kMediaAudio, 320},
                                     {kMediaVideo, 5000},      {7, 64}};
  std::vector<std::uint8_t> stream = streamHead();
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    appendFrame(stream, frames[i], i);
    if (i == 1) stream.insert(stream.end(), {'Q', 'M', 'F', 'R', 1, 2, 3});  // garbage
    if (i == 2) {
      // A header with a broken checksum, then a truncated one: both are skipped.
      std::vector<std::uint8_t> broken;
      appendFrame(broken, {kMediaVideo, 10}, 99);
      broken[36] ^= 1;
      stream.insert(stream.end(), broken.begin(), broken.end());
      stream.insert(stream.end(), broken.begin(), broken.begin() + 20);
    }
  }
  const std::size_t garbage = 7 + (kMediaHeaderSize + 10) + 20;
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{0}}) {
    SCOPED_TRACE(block);
    FrameAssembler reader;
    const auto units = drain(reader, stream, block, ArrivalClock::now());
    ASSERT_EQ(units.size(), 5u);
    for (std::uint32_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].sequence, i);
      EXPECT_EQ(units[i].kind, frames[i].kind == kMediaVideo ? UnitKind::video : UnitKind::audio);
      EXPECT_EQ(units[i].payload, std::vector<std::uint8_t>(frames[i].payload, i + 1));
    }
    EXPECT_TRUE(units[0].keyFrame);
    EXPECT_FALSE(units[2].keyFrame);
    EXPECT_EQ(units[0].width, 352);
    const ReaderCounters c = reader.counters();
    EXPECT_EQ(c.bytes, stream.size());
    EXPECT_EQ(c.streamHeads, 1u);
    EXPECT_EQ(c.garbageBytes, garbage);
    EXPECT_EQ(c.videoUnits, 3u);
    EXPECT_EQ(c.audioUnits, 2u);
    EXPECT_EQ(c.otherUnits, 1u);
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(FrameAssembler, PartialFrameWaitsForItsRest) {
  std::vector<std::uint8_t> stream;
  appendFrame(stream, {kMediaVideo, 3000, true}, 0);
  FrameAssembler reader;
  const auto t = ArrivalClock::now();
  reader.feed(std::span(stream).first(kMediaHeaderSize + 2999), t);
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.pending(), kMediaHeaderSize + 2999);
  reader.feed(std::span(stream).last(1), t);
  const auto unit = reader.next();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->payload.size(), 3000u);
  EXPECT_EQ(reader.counters().garbageBytes, 0u);
}

TEST(FrameAssembler, TimesFromFrameRateAndSamplesRestartAfterAStall) {
  FrameAssembler reader;
  const auto t0 = ArrivalClock::now();
  // A burst of 3 video frames and 2 audio blocks of 320 samples, all arriving at once,
  // then the same after a 3 s stall, then one more video frame 10 ms later.
  const auto feed = [&](const Frame& f, std::uint32_t seq, ArrivalClock::time_point at) {
    std::vector<std::uint8_t> bytes;
    appendFrame(bytes, f, seq);
    reader.feed(bytes, at);
    auto unit = reader.next();
    EXPECT_TRUE(unit);
    return unit ? unit->pts : -1;
  };
  constexpr std::int64_t ms = 1'000'000;
  struct Step {
    Frame frame;
    std::chrono::milliseconds arrival;
    std::int64_t pts;
  };
  const std::vector<Step> steps = {
      {{kMediaVideo, 10, true}, 0ms, 0},
      {{kMediaAudio, 320}, 0ms, 0},
      {{kMediaVideo, 10}, 0ms, 40 * ms},
      {{kMediaAudio, 320}, 0ms, 40 * ms},
      {{kMediaVideo, 10}, 0ms, 80 * ms},
      // 3 s later both tracks are more than a second behind: they restart at arrival.
      {{kMediaVideo, 10}, 3000ms, 3000 * ms},
      {{kMediaAudio, 320}, 3000ms, 3000 * ms},
      // Ahead of the arrival clock is kept: times never go back.
      {{kMediaVideo, 10}, 3010ms, 3040 * ms},
  };
  for (std::uint32_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(feed(steps[i].frame, i, t0 + steps[i].arrival), steps[i].pts);
  }
}

}  // namespace
}  // namespace qorv::media
