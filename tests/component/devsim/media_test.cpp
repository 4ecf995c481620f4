// The media the devices send: the embedded fixture as an independent reader (ffprobe)
// sees it, the A-law tone, and recording sizes against generated content.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devsim/media.h"
#include "qorv_media/frame_scanner.h"
#include "qorv_media/stream_head.h"

namespace qorv::devsim {
namespace {

// An empty result stands for a pipe that could not be opened or a command that printed nothing.
// The command's exit status is not kept, so a caller judges by the text alone.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

TEST(Media, FixturesLoopFromAnIdrFrameAtTheirDeclaredSize) {
  for (const bool sub : {false, true}) {
    const Fixture& f = fixture(sub);
    SCOPED_TRACE(sub ? "sub" : "main");
    // Fatal on purpose: the checks below index units 0 and 25.
    ASSERT_EQ(f.units.size(), 50u) << "two seconds at 25 frames per second";
    EXPECT_TRUE(f.units[0].key);
    EXPECT_TRUE(f.units[25].key);
    // Units 0 and 25 are known to be keys by now, so a count of two means no other unit is one.
    EXPECT_EQ(std::count_if(f.units.begin(), f.units.end(), [](const auto& u) { return u.key; }),
              2);

    // Played twice over, as a device loops it: an independent decoder reads every frame.
    const auto path =
        std::filesystem::temp_directory_path() /
        ("qorv-fixture-" + std::to_string(::getpid()) + (sub ? "-sub.h264" : "-main.h264"));
    {
      // The block closes the stream, which flushes it, before ffprobe opens the file.
      std::ofstream out(path, std::ios::binary);
      for (int loop = 0; loop < 2; ++loop)
        for (const auto& u : f.units)
          out.write(reinterpret_cast<const char*>(u.bytes.data()),
                    static_cast<std::streamsize>(u.bytes.size()));
    }
    // Stderr is merged into the result, so a decoding error spoils the comparison below even when
    // all 100 frames (2 loops of 50) are counted.
    const auto probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=width,height,nb_read_frames -of csv=p=0 '" +
                           path.string() + "' 2>&1");
    std::filesystem::remove(path);
    EXPECT_EQ(probe, std::to_string(f.width) + "," + std::to_string(f.height) + ",100\n");
  }
  EXPECT_GT(fixture(false).width, fixture(true).width);
}

TEST(Media, AlawRoundTripStaysWithinItsStep) {
  for (const int sample : {0, 1, -1, 100, -100, 1000, -1000, 12345, -12345, 32767, -32768}) {
    const int back = alawToLinear(linearToAlaw(static_cast<std::int16_t>(sample)));
    // The allowed error grows with the sample: 1000 allows 1000 / 16 = 62 and 32767 allows 2047,
    // while 0, 1 and 100 fall back to the floor of 16.
    const int step = std::max(16, std::abs(sample) / 16);  // A-law keeps 4 mantissa bits
    EXPECT_NEAR(back, sample, step) << sample;
  }
  EXPECT_EQ(linearToAlaw(0), 0xD5);
}

TEST(Media, EachChannelHasATone) {
  for (const std::uint32_t channel : {1u, 2u, 33u}) {
    const auto block = toneBlock(channel);
    ASSERT_EQ(block.size(), kAudioSamplesPerTick);
    int crossings = 0;
    // Starts at 1 because each sample is compared with the one before it; a change of sign counts
    // as one crossing.
    for (std::size_t i = 1; i < block.size(); ++i)
      crossings += (alawToLinear(block[i - 1]) < 0) != (alawToLinear(block[i]) < 0);
    // 40 ms of a tone crosses zero about twice per period.
    EXPECT_NEAR(crossings, 2.0 * toneHz(channel) * 0.04, 2.0) << channel;
  }
}

TEST(Media, RecordingSizeIsTheSizeOfItsContent) {
  // The counts lie on both sides of the fixture's 50 units, so the computed size is checked
  // before, at and after the loop point, and with no tick at all.
  for (const std::uint64_t ticks : {0ull, 1ull, 49ull, 50ull, 51ull, 1234ull}) {
    MediaTimeline timeline(fixture(false), 1);
    // Content begins as a zeroed block the size of the stream head, so with 0 ticks the expected
    // size is the head's alone.
    std::vector<std::uint8_t> content(media::kStreamHeadSize);
    for (std::uint64_t t = 0; t < ticks; ++t) timeline.appendTick(content, {2024, 1, 1, 0, 0, 0});
    EXPECT_EQ(recordingBytes(fixture(false), ticks), content.size()) << ticks;
    media::MediaScanner scanner;
    scanner.feed(content);
    std::uint64_t frames = 0;
    while (scanner.next()) ++frames;
    // Every tick has to scan as two frames: 1234 ticks give 2468.
    EXPECT_EQ(frames, 2 * ticks);
  }
}

}  // namespace
}  // namespace qorv::devsim
