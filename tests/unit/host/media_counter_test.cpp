// Counting media frames in a stream that arrives in blocks of any size: the same counts
// whatever the cut, headers found across block boundaries, payload never mistaken for
// a header, damaged headers and stray bytes stepped over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "media_counter.h"
#include "qorv_media/media_frame.h"
#include "qorv_media/stream_head.h"
#include "tests/support/media_frames.h"

namespace qorv::host::cli {
namespace {

std::vector<std::uint8_t> frame(std::uint8_t kind, std::uint8_t key, std::uint32_t seq,
                                std::vector<std::uint8_t> payload, std::uint8_t second = 0) {
  media::MediaFrameHeader h;
  h.kind = kind;
  h.keyFlag = key;
  h.frameRate = 25;
  h.sequence = seq;
  h.year = 2024;
  h.month = 5;
  h.day = 1;
  h.hour = 12;
  h.minute = 30;
  h.second = second;
  h.width = kind == media::kMediaVideo ? 1280 : 0;
  h.height = kind == media::kMediaVideo ? 720 : 0;
  h.audioRate = kind == media::kMediaAudio ? 8000 : 0;
  return test::mediaFrame(h, payload);
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// A stream head, frames of all kinds, a payload that holds a whole valid frame header, a
// frame whose header checksum is broken, and stray bytes.
struct Fixture {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stray = 0;

  Fixture() {
    std::uint8_t head[media::kStreamHeadSize];
    media::encodeStreamHead(media::StreamHead{}, head);
    bytes.assign(head, head + sizeof head);
    stray += sizeof head;
    append(bytes, frame(media::kMediaVideo, media::kVideoKeyFrame, 0,
                        std::vector<std::uint8_t>(5000, 7), 10));
    append(bytes, frame(media::kMediaAudio, 0, 0, std::vector<std::uint8_t>(320, 0xD5), 10));
    // A payload that carries a frame header inside it: it belongs to the payload.
    auto inner = frame(media::kMediaVideo, media::kVideoKeyFrame, 99, {});
    inner.resize(300, 0);
    append(bytes, frame(media::kMediaVideo, media::kVideoOtherFrame, 1, inner, 11));
    auto broken =
        frame(media::kMediaVideo, media::kVideoOtherFrame, 2, std::vector<std::uint8_t>(8, 1));
    broken[36] ^= 0xFF;  // checksum
    append(bytes, broken);
    stray += broken.size();
    append(bytes, {'Q', 'M', 'F', 'x', 0, 0, 0});
    stray += 7;
    append(bytes, frame(media::kMediaVideo, media::kVideoOtherFrame, 3,
                        std::vector<std::uint8_t>(1, 9), 12));
    append(bytes, frame(media::kMediaAudio, 0, 1, {}, 12));  // empty payload
  }
};

TEST(MediaFrameCounter, SameCountsWhateverTheBlockSizes) {
  const Fixture fixture;
  for (std::size_t block :
       {std::size_t{1}, std::size_t{3}, std::size_t{39}, std::size_t{40}, std::size_t{41},
        std::size_t{517}, std::size_t{4096}, std::size_t{5000}, fixture.bytes.size()}) {
    MediaFrameCounter counter;
    std::uint32_t keyFramesReported = 0;
    for (std::size_t at = 0; at < fixture.bytes.size(); at += block) {
      const std::size_t n = std::min(block, fixture.bytes.size() - at);
      keyFramesReported += counter.feed(fixture.bytes.data() + at, n).keyFrames;
    }
    const MediaStats& s = counter.stats();
    SCOPED_TRACE("block size " + std::to_string(block));
    EXPECT_EQ(s.bytes, fixture.bytes.size());
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.videoFrames, 3u);
    EXPECT_EQ(s.keyFrames, 1u);
    EXPECT_EQ(keyFramesReported, 1u);
    EXPECT_EQ(s.audioFrames, 2u);
    EXPECT_EQ(s.otherBytes, fixture.stray);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.frameRate, 25);
    EXPECT_EQ(s.audioRate, 8000u);
  }
}

TEST(MediaFrameCounter, ContentTimesOfTheFirstAndLatestFrame) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const Fixture fixture;
  MediaFrameCounter counter;
  counter.feed(fixture.bytes.data(), fixture.bytes.size());
  // 2024-05-01T12:30:10 CEST = 10:30:10 UTC.
  ASSERT_TRUE(counter.stats().firstFrameTime.has_value());
  EXPECT_EQ(*counter.stats().firstFrameTime, 1714559410);
  EXPECT_EQ(*counter.stats().lastFrameTime, 1714559412);
}

TEST(MediaFrameCounter, AFrameCutInsideItsHeaderIsCountedOnceItIsWhole) {
  const auto bytes =
      frame(media::kMediaVideo, media::kVideoKeyFrame, 0, std::vector<std::uint8_t>(64, 1));
  MediaFrameCounter counter;
  EXPECT_EQ(counter.feed(bytes.data(), 39).frames, 0u);
  EXPECT_EQ(counter.feed(bytes.data() + 39, 1).frames, 1u);
  EXPECT_EQ(counter.feed(bytes.data() + 40, bytes.size() - 40).frames, 0u);
  // Garbage alone never makes a frame, however long.
  std::vector<std::uint8_t> noise(100000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  counter.feed(noise.data(), noise.size());
  EXPECT_EQ(counter.stats().frames, 1u);
  EXPECT_EQ(counter.stats().otherBytes, noise.size() - (media::kMediaHeaderSize - 1));
}

}  // namespace
}  // namespace qorv::host::cli
