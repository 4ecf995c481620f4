#include "local_time.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace qorv::host::cli {

namespace {

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long daysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, int count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool inRange32(long long t) { return t >= 0 && t <= std::numeric_limits<std::int32_t>::max(); }

std::optional<std::time_t> finish(long long t, std::string_view text, std::string& error) {
  if (!inRange32(t)) {
    error = "time '" + std::string(text) +
            "' is outside the 32-bit time range (1970-01-01 to 2038-01-19 UTC)";
    return std::nullopt;
  }
  return static_cast<std::time_t>(t);
}

std::optional<std::time_t> parseRelative(std::string_view full, std::string_view rest,
                                         std::time_t now, std::string& error) {
  if (rest.empty()) return finish(now, full, error);
  const char sign = rest.front();
  if ((sign != '+' && sign != '-') || rest.size() < 3) {
    error = "time '" + std::string(full) + "': expected now, now-2h, now+30m, -1d";
    return std::nullopt;
  }
  long long amount = 0;
  std::size_t pos = 1;
  while (pos < rest.size() && std::isdigit(static_cast<unsigned char>(rest[pos]))) {
    amount = amount * 10 + (rest[pos] - '0');
    if (amount > 100LL * 365 * 86400) {
      error = "time '" + std::string(full) + "': offset too large";
      return std::nullopt;
    }
    ++pos;
  }
  if (pos == 1 || pos + 1 != rest.size()) {
    error = "time '" + std::string(full) + "': expected a number and one of s, m, h, d";
    return std::nullopt;
  }
  long long unit = 0;
  switch (rest[pos]) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default:
      error = "time '" + std::string(full) + "': unit must be s, m, h or d";
      return std::nullopt;
  }
  const long long offset = amount * unit * (sign == '-' ? -1 : 1);
  return finish(static_cast<long long>(now) + offset, full, error);
}

}  // namespace

std::optional<std::time_t> parseTime(std::string_view text, std::time_t now, std::string& error) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.substr(0, 3) == "now") return parseRelative(text, text.substr(3), now, error);
  if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    return parseRelative(text, text, now, error);

  const std::string bad =
      "time '" + std::string(text) + "': expected YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or now-2h";
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !digits(text, pos, 2, day)) {
    error = bad;
    return std::nullopt;
  }
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !digits(text, pos, 2, minute)) {
      error = bad;
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, second)) {
        error = bad;
        return std::nullopt;
      }
    }
  }
  bool explicitOffset = false;
  long long offsetSeconds = 0;
  if (pos < text.size()) {
    const char c = text[pos];
    if ((c == 'Z' || c == 'z') && pos + 1 == text.size()) {
      explicitOffset = true;
      ++pos;
    } else if (c == '+' || c == '-') {
      ++pos;
      int oh = 0, om = 0;
      if (!digits(text, pos, 2, oh)) {
        error = bad;
        return std::nullopt;
      }
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (!digits(text, pos, 2, om) || oh > 23 || om > 59) {
        error = bad;
        return std::nullopt;
      }
      explicitOffset = true;
      offsetSeconds = (oh * 3600LL + om * 60LL) * (c == '-' ? -1 : 1);
    }
  }
  if (pos != text.size()) {
    error = bad;
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    error = "time '" + std::string(text) + "' is not a valid date and time";
    return std::nullopt;
  }

  if (explicitOffset) {
    const long long t = daysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL +
                        second - offsetSeconds;
    return finish(t, text, error);
  }

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  std::tm back{};
  if (t == static_cast<std::time_t>(-1) || !localtime_r(&t, &back)) {
    error = "time '" + std::string(text) + "' cannot be represented";
    return std::nullopt;
  }
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second) {
    error = "time '" + std::string(text) + "' does not exist in local time (clock change)";
    return std::nullopt;
  }
  return finish(static_cast<long long>(t), text, error);
}

std::string formatLocalTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::to_string(static_cast<long long>(t));
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string formatLocalTimeWithOffset(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::to_string(static_cast<long long>(t));
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
  return buffer;
}

std::optional<Time32> toTime32(std::time_t t) {
  if (!inRange32(static_cast<long long>(t))) return std::nullopt;
  return static_cast<Time32>(t);
}

std::string formatDuration(long long seconds) {
  const bool negative = seconds < 0;
  unsigned long long s = negative ? 0ULL - static_cast<unsigned long long>(seconds)
                                  : static_cast<unsigned long long>(seconds);
  char buffer[96];
  if (s < 60)
    std::snprintf(buffer, sizeof buffer, "%s%llus", negative ? "-" : "", s);
  else if (s < 3600)
    std::snprintf(buffer, sizeof buffer, "%s%llum%02llus", negative ? "-" : "", s / 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%s%lluh%02llum%02llus", negative ? "-" : "", s / 3600,
                  (s / 60) % 60, s % 60);
  return buffer;
}

}  // namespace qorv::host::cli
