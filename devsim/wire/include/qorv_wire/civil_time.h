// Device time: broken-down local time without a zone, as the devices and the SDK time
// records carry it. Internally counted as "civil seconds" (seconds since 1970-01-01
// 00:00:00 of the same calendar, no zone), so spans and offsets are plain subtraction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "qorv_media/stream_head.h"

namespace qorv::wire {

struct DateTime {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t toCivilSeconds(const DateTime& t) {
  return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

constexpr DateTime fromCivilSeconds(std::int64_t s) {
  std::int64_t days = s / 86400;
  std::int64_t rest = s % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  DateTime t;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint8_t>(m);
  t.day = static_cast<std::uint8_t>(d);
  t.hour = static_cast<std::uint8_t>(rest / 3600);
  t.minute = static_cast<std::uint8_t>(rest / 60 % 60);
  t.second = static_cast<std::uint8_t>(rest % 60);
  return t;
}

static_assert(toCivilSeconds(DateTime{2024, 2, 29, 12, 0, 0}) == 1709208000);
static_assert(fromCivilSeconds(1709208000) == DateTime{2024, 2, 29, 12, 0, 0});

// The same time as a stream head carries it.
constexpr media::StreamStart streamStart(const DateTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// Field ranges only (a 31st of February passes; the civil count normalises it).
constexpr bool plausible(const DateTime& t) {
  return t.year >= 1970 && t.year <= 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// The host's local wall-clock time now, as civil seconds.
inline std::int64_t hostCivilAt(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  return daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday)) *
             86400 +
         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

inline std::int64_t hostCivilNow() { return hostCivilAt(std::time(nullptr)); }

// "YYYY-MM-DD hh:mm:ss"
inline std::string formatDateTime(const DateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.year),
                unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                unsigned(t.second));
  return text;
}

}  // namespace qorv::wire
