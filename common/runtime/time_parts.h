// Conversion between time_t and the broken-down local time both device SDKs use.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Six int32 fields of local time; the layout of both SDKs' time records.
struct TimeParts {
  std::int32_t year;   // four digits
  std::int32_t month;  // 1..12
  std::int32_t day;    // 1..31
  std::int32_t hour;   // 0..23
  std::int32_t minute;
  std::int32_t second;
};
#pragma pack(pop)
static_assert(sizeof(TimeParts) == 24);
static_assert(offsetof(TimeParts, year) == 0);
static_assert(offsetof(TimeParts, month) == 4);
static_assert(offsetof(TimeParts, day) == 8);
static_assert(offsetof(TimeParts, hour) == 12);
static_assert(offsetof(TimeParts, minute) == 16);
static_assert(offsetof(TimeParts, second) == 20);

// Value fromTimeParts gives for parts that name no valid local date and time.
inline constexpr std::uint64_t kInvalidTime = 4294967295u;

// The local time of `seconds` since 1970 UTC; only the low 32 bits count, unsigned.
void toTimeParts(std::int64_t seconds, TimeParts* parts);

// Seconds since 1970 UTC of the local time the parts name, as an unsigned 32-bit number,
// or kInvalidTime.
std::uint64_t fromTimeParts(const TimeParts* parts);
