// Test hooks of the BRNetSDK stand-in, not part of the SDK: the trace of calls the
// library received (including those that never reach a device: init, settings,
// callback registration, timeouts, reconnects, cleanup) and per-stream block counters.
// Readable in-process by tests that load the library, directly or through a plug-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brnetsdk.h"

#define BRN_TESTING_API __attribute__((visibility("default")))

namespace qorv::brn::testing {

struct TraceEntry {
  std::chrono::steady_clock::time_point at;
  std::string call;    // "BRN_Login", or an event: "reconnect.attempt", "connection.lost", ...
  std::string detail;  // arguments or reason, as text (never a password)
  std::int64_t result = 0;
  std::uint32_t error = 0;  // the thread's last error after the call
};

// The trace survives BRN_Cleanup; it keeps the latest 20000 entries.
BRN_TESTING_API std::vector<TraceEntry> trace();
BRN_TESTING_API void clearTrace();
// Entries whose call equals `call`.
BRN_TESTING_API std::vector<TraceEntry> traceOf(const std::string& call);

// What the library received on one stream, counted from the wire's block numbers.
struct StreamStats {
  std::uint64_t blocks = 0;  // data blocks delivered (stream heads not counted)
  std::uint64_t bytes = 0;
  std::uint64_t heads = 0;       // stream heads (one per (re)opened stream)
  std::uint64_t lost = 0;        // blocks skipped in the numbering
  std::uint64_t outOfOrder = 0;  // blocks that came again or too late
  std::uint64_t reopened = 0;    // times the stream was opened again after a reconnect
  bool ended = false;            // the device finished the stream
};
// Live (BRN_RealPlay) and playback or download handles; nothing for an unknown handle.
BRN_TESTING_API std::optional<StreamStats> liveStats(BRN_LONG liveHandle);
BRN_TESTING_API std::optional<StreamStats> playStats(BRN_LONG playHandle);

// How long a request waits for the device's answer (logins use the connect time).
// Default 5000 ms, or QORV_BRN_RECV_TIMEOUT_MS read at BRN_Init. Applies from the next
// request on.
BRN_TESTING_API void setReceiveTimeout(std::chrono::milliseconds timeout);

}  // namespace qorv::brn::testing
