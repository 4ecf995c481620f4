// Times on the command line and in output: ISO 8601, in the machine's local time, as the
// plug-ins convert the 32-bit time_t values of the interface.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "qorv/abi.h"

namespace qorv::host::cli {

// Reads a time given on the command line. Accepted forms:
//   2024-05-01                 midnight, local time
//   2024-05-01T12:30           local time (a blank may replace the T)
//   2024-05-01T12:30:15        local time
//   ...Z, ...+08:00, ...-0330  the same at an explicit UTC offset
//   now, now-2h, now+30m, -90s, -1d   relative to `now` (units s, m, h, d)
// The result must fit the interface's 32-bit time_t (1970-01-01 to 2038-01-19 UTC). A local
// time that the clock change skips does not exist and is refused. Nothing and `error` set
// when the text does not parse.
std::optional<std::time_t> parseTime(std::string_view text, std::time_t now, std::string& error);

// "2024-05-01T12:30:15", local time.
std::string formatLocalTime(std::time_t t);
// "2024-05-01T12:30:15+08:00", local time with its UTC offset.
std::string formatLocalTimeWithOffset(std::time_t t);

// The value as the interface's 32-bit time_t, or nothing when it does not fit.
std::optional<Time32> toTime32(std::time_t t);

// "45s", "10m00s", "1h02m03s"; negative durations get a leading "-".
std::string formatDuration(long long seconds);

}  // namespace qorv::host::cli
