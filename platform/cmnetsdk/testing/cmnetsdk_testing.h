// What the cmnetsdk stand-in adds beside its ordinals, for tests and tools: the values of
// its last error (ordinal 90) beyond the login errors, the data types its stream
// callbacks see, and the trace of calls it received, including those that never reach a
// device (initialisation, callback registration, timings, timeouts, reconnects).
// Readable in-process by tests that load the library, directly or through a plug-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmnetsdk.h"

#define CMN_TESTING_API __attribute__((visibility("default")))

namespace cmn::testing {

// Ordinal 90 after a failed call. 1..9 are the login errors (LoginError); a device's
// own refusal passes its status through (12 bad argument, 13 not logged in, ...).
enum LastErrorValue : CMN_DWORD {
  kNoError = 0,
  kErrNotInitialised = 10,
  kErrInvalidHandle = 11,
  kErrParameter = 12,
  kErrNotLoggedIn = 13,
  kErrBufferTooSmall = 14,
  kErrUnsupported = 15,  // a stream kind, I/O kind or search type the library does not know
  kErrFile = 16,         // the download file cannot be created or written
};

// The dataType of CmnStreamDataCallback.
enum DataType : CMN_DWORD {
  kDataHead = 1,    // the stream head, the first block of a stream
  kDataStream = 2,  // media data
};
// The audioFlag of CmnTalkDataCallback for audio from the device.
inline constexpr CMN_BYTE kTalkFromDevice = 1;

// The search types of ordinal 22: 0 every kind, then each file record kind (0..4).
inline constexpr CMN_LONG kSearchAll = 0;

struct TraceEntry {
  std::chrono::steady_clock::time_point at;
  int ordinal = 0;     // 0 for events ("connection.lost", "reconnect.ok", ...)
  std::string call;    // "login", or the event
  std::string detail;  // arguments or reason, as text (never a password)
  std::int64_t result = 0;
  CMN_DWORD error = 0;  // the thread's last error after the call
};

// The trace survives cleanup; it keeps the latest 20000 entries.
CMN_TESTING_API std::vector<TraceEntry> trace();
CMN_TESTING_API void clearTrace();
CMN_TESTING_API std::vector<TraceEntry> traceOf(const std::string& call);

// The timings in force (ordinal 133 changes them), in milliseconds.
struct Timings {
  std::uint32_t connectMs = 0;
  std::uint32_t reconnectMs = 0;
  bool reconnect = false;
  std::uint32_t receiveMs = 0;
};
CMN_TESTING_API Timings timings();

}  // namespace cmn::testing
