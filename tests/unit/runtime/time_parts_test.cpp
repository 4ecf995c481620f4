// Local-time conversion; the suite runs with TZ=Asia/Shanghai (UTC+8, no DST).
#include <gtest/gtest.h>

#include "time_parts.h"

namespace {

struct TimeCase {
  std::int64_t seconds;
  TimeParts parts;
};

TEST(TimeParts, ToLocalTime) {
  const TimeCase cases[] = {
      {0, {1970, 1, 1, 8, 0, 0}},
      {1588720089, {2020, 5, 6, 7, 8, 9}},  // 2020-05-05 23:08:09 UTC
      {4294967295LL, {2106, 2, 7, 14, 28, 15}},
      // Only the low 32 bits count, as an unsigned number.
      {(1LL << 32) + 86400, {1970, 1, 2, 8, 0, 0}},
      {-1, {2106, 2, 7, 14, 28, 15}},
  };
  for (const auto& c : cases) {
    TimeParts p{};
    toTimeParts(c.seconds, &p);
    EXPECT_EQ(p.year, c.parts.year) << c.seconds;
    EXPECT_EQ(p.month, c.parts.month) << c.seconds;
    EXPECT_EQ(p.day, c.parts.day) << c.seconds;
    EXPECT_EQ(p.hour, c.parts.hour) << c.seconds;
    EXPECT_EQ(p.minute, c.parts.minute) << c.seconds;
    EXPECT_EQ(p.second, c.parts.second) << c.seconds;
  }
}

TEST(TimeParts, FromLocalTime) {
  const struct {
    TimeParts parts;
    std::uint64_t seconds;
  } cases[] = {
      {{1970, 1, 1, 8, 0, 0}, 0},
      {{2020, 5, 6, 7, 8, 9}, 1588720089},
      {{0, 0, 0, 0, 0, 0}, kInvalidTime},
      {{2021, 2, 29, 0, 0, 0}, kInvalidTime},
      {{2021, 1, 1, 24, 0, 0}, kInvalidTime},
      {{2021, 13, 1, 0, 0, 0}, kInvalidTime},
  };
  for (const auto& c : cases) EXPECT_EQ(fromTimeParts(&c.parts), c.seconds);
}

TEST(TimeParts, RoundTripsEveryHourOfAYear) {
  for (std::int64_t t = 1577836800; t < 1577836800 + 366 * 86400; t += 3600 + 7) {
    TimeParts p{};
    toTimeParts(t, &p);
    EXPECT_EQ(fromTimeParts(&p), static_cast<std::uint64_t>(t));
  }
}

}  // namespace
