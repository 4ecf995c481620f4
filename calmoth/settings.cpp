/*
 * Reads the settings from the environment anew on each call, so nothing is cached; the two times
 * share one strict number parser.
 */
#include "settings.h"

#include <cstdlib>

namespace calmoth {

namespace {

// A positive whole number from the environment, else `fallback`.
std::int64_t positiveFromEnv(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number: 500 passes, while 15s stops at the s and 0 is not positive,
  // so both give the fallback.
  if (*end != '\0' || value <= 0) return fallback;
  return value;
}

}  // namespace

std::string discoveryDefaultPassword() {
  const char* text = std::getenv("QORV_CALMOTH_DISCOVERY_PASSWORD");
  // Only an unset variable gives the default; an empty one is kept.
  return text ? std::string(text) : std::string("vorlu");
}

std::int64_t stallCheckMilliseconds() {
  return positiveFromEnv("QORV_CALMOTH_STALL_CHECK_MS", 15000);
}

std::int64_t stallAfterMilliseconds() {
  return positiveFromEnv("QORV_CALMOTH_STALL_AFTER_MS", 30000);
}

}  // namespace calmoth
