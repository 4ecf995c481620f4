// The talk tone: G.711 A-law coding, and a sine of the asked frequency.
#include <gtest/gtest.h>

#include <cmath>

#include "tone.h"

namespace qorv::host::cli {
namespace {

TEST(ALaw, KnownCodesAndTheRangeEnds) {
  EXPECT_EQ(alawEncode(0), 0xD5);
  EXPECT_EQ(alawEncode(-1), 0x55);
  EXPECT_EQ(alawEncode(32767), 0xAA);
  EXPECT_EQ(alawEncode(-32768), 0x2A);
  EXPECT_EQ(alawDecode(0xD5), 8);
  EXPECT_EQ(alawDecode(0xAA), 32256);
  EXPECT_EQ(alawDecode(0x2A), -32256);
}

TEST(ALaw, EveryCodeSurvivesDecodeAndEncode) {
  for (int code = 0; code < 256; ++code)
    EXPECT_EQ(alawEncode(alawDecode(static_cast<std::uint8_t>(code))), code) << code;
  // Encoding is monotonic in the sample value.
  for (int s = -32768; s < 32767; s += 17)
    EXPECT_LE(alawDecode(alawEncode(static_cast<std::int16_t>(s))),
              alawDecode(alawEncode(static_cast<std::int16_t>(s + 17))));
}

TEST(ToneGenerator, BlocksJoinIntoOneSineOfTheFrequency) {
  ToneGenerator tone(1000, 8000);
  std::vector<std::int16_t> samples;
  for (int block = 0; block < 25; ++block)  // 25 blocks of 320 samples: one second
    for (std::uint8_t code : tone.nextBlock(320)) samples.push_back(alawDecode(code));
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  EXPECT_NEAR(crossings, 2000, 4);  // two per period
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_NEAR(peak, 16384, 1024);  // half scale
}

}  // namespace
}  // namespace qorv::host::cli
