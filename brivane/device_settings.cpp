// Configuration, clock and I/O: Brivane sets the device clock; it carries out no
// configuration or I/O command.
#include <ctime>

#include "SDKBrivaneConnect.h"
#include "time_parts.h"

using namespace qorv;

// Sets a device's clock from this machine's current time, after turning the host's login handle
// into the SDK user ID. The configuration and I/O calls return false at once and leave the host's
// buffers untouched.
bool SDKBrivaneConnect::GetDevConfig(Long, int, int, int, void*, int, int, bool) { return false; }

bool SDKBrivaneConnect::SetDevConfig(Long, int, int, void*, int, bool) { return false; }

bool SDKBrivaneConnect::IoControl(Long, int, void*, int) { return false; }

bool SDKBrivaneConnect::SynDeviceTime(Long loginHandle) {
  // A live view, playback or download handle also gives -1 here, because the kind must match.
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return false;
  TimeParts now{};
  toTimeParts(static_cast<std::int64_t>(std::time(nullptr)), &now);
  BRN_TIME deviceTime{static_cast<BRN_DWORD>(now.year),   static_cast<BRN_DWORD>(now.month),
                      static_cast<BRN_DWORD>(now.day),    static_cast<BRN_DWORD>(now.hour),
                      static_cast<BRN_DWORD>(now.minute), static_cast<BRN_DWORD>(now.second)};
  return BRN_SetDeviceConfig(userId, BRN_SET_TIMECFG, 0, &deviceTime, sizeof(deviceTime)) != 0;
}
