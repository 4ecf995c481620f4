// Calmoth's settings, read from the environment (documented defaults in the README).
#pragma once

#include <cstdint>
#include <string>

namespace calmoth {

// Password written into every discovered device's entry:
// QORV_CALMOTH_DISCOVERY_PASSWORD, default "vorlu".
std::string discoveryDefaultPassword();

// How often a download's watchdog looks for a stall: QORV_CALMOTH_STALL_CHECK_MS,
// default 15000.
std::int64_t stallCheckMilliseconds();

// How long a download may go without data before it counts as stalled:
// QORV_CALMOTH_STALL_AFTER_MS, default 30000.
std::int64_t stallAfterMilliseconds();

}  // namespace calmoth
