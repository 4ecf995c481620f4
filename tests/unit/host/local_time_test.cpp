// Times on the command line: local time of a zone with summer time (CET/CEST, set by
// the test's environment), explicit offsets, relative forms, and the 32-bit range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "local_time.h"

namespace qorv::host::cli {
namespace {

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
};

// 2024-05-01T10:30:15Z
constexpr std::time_t kMay1 = 1714559415;

TEST_F(LocalTime, ParsesTheAcceptedForms) {
  const std::time_t now = kMay1;
  struct Case {
    const char* text;
    std::time_t expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:15", kMay1},  // CEST, UTC+2
      {"2024-05-01 12:30:15", kMay1},
      {"2024-05-01t12:30:15", kMay1},
      {"  2024-05-01T12:30:15 ", kMay1},
      {"2024-05-01T12:30", kMay1 - 15},
      {"2024-05-01", kMay1 - 12 * 3600 - 30 * 60 - 15},
      {"2024-01-15T08:00:00", 1705302000},  // CET, UTC+1
      {"2024-05-01T10:30:15Z", kMay1},
      {"2024-05-01T18:30:15+08:00", kMay1},
      {"2024-05-01T07:00:15-0330", kMay1},
      {"2024-02-29T00:00:00Z", 1709164800},  // leap day
      {"2024-10-27T02:30:00", 1729989000},   // the hour that repeats: one of the two
      {"now", now},
      {"now-2h", now - 7200},
      {"now+30m", now + 1800},
      {"-1d", now - 86400},
      {"+45s", now + 45},
      {"2038-01-19T03:14:07Z", 2147483647},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto t = parseTime(c.text, now, error);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << error;
    if (std::string(c.text) == "2024-10-27T02:30:00") {
      EXPECT_TRUE(*t == 1729989000 || *t == 1729992600) << *t;  // CEST or CET reading
      continue;
    }
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST_F(LocalTime, RefusesWhatIsNotATime) {
  const char* cases[] = {
      "",
      "yesterday",
      "2024-5-01",
      "2024-05-01T12",
      "2024-02-30",
      "2023-02-29",
      "2024-13-01",
      "2024-05-01T24:00",
      "2024-05-01T12:60",
      "2024-05-01T12:30:61",
      "2024-05-01T12:30:15+8",
      "2024-05-01T12:30:15+08:00x",
      "now-2x",
      "now-",
      "now2h",
      "-h",
      "2024-03-31T02:30:00",   // skipped by the clock change
      "1969-12-31T23:59:59Z",  // before the 32-bit range
      "2038-01-19T03:14:08Z",  // after it
      "now+100000000d",
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(parseTime(text, kMay1, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  parseTime("2024-03-31T02:30:00", kMay1, error);
  EXPECT_NE(error.find("does not exist in local time"), std::string::npos) << error;
}

TEST_F(LocalTime, PrintsLocalTimeWithTheOffsetOfItsDate) {
  EXPECT_EQ(formatLocalTime(kMay1), "2024-05-01T12:30:15");
  EXPECT_EQ(formatLocalTimeWithOffset(kMay1), "2024-05-01T12:30:15+02:00");
  EXPECT_EQ(formatLocalTimeWithOffset(1705302000), "2024-01-15T08:00:00+01:00");
  // What is printed reads back as the same instant.
  for (std::time_t t : {kMay1, std::time_t{1705302000}, std::time_t{1729989000}}) {
    std::string error;
    EXPECT_EQ(parseTime(formatLocalTimeWithOffset(t), 0, error), t) << error;
  }
  EXPECT_EQ(toTime32(2147483647), 2147483647);
  EXPECT_EQ(toTime32(-1), std::nullopt);
}

TEST(Durations, Formatted) {
  EXPECT_EQ(formatDuration(0), "0s");
  EXPECT_EQ(formatDuration(59), "59s");
  EXPECT_EQ(formatDuration(600), "10m00s");
  EXPECT_EQ(formatDuration(3723), "1h02m03s");
  EXPECT_EQ(formatDuration(-90), "-1m30s");
}

}  // namespace
}  // namespace qorv::host::cli
