#include "failure.h"

#include <cstring>

#include "codes.h"
#include "tool_stdout.h"

namespace qorv::host::cli {

Failure::Failure(int exitCode, std::string message, Json detail)
    : m_exitCode(exitCode), m_message(std::move(message)), m_detail(std::move(detail)) {}

Failure callFailed(std::string_view call, std::string_view why) {
  Json detail{{"call", call}, {"reason", why}};
  return Failure(kExitCallFailed, std::string(call) + " failed: " + std::string(why),
                 std::move(detail));
}

Failure hostErrorFailure(std::string_view call, int hostError) {
  // The detail keeps number and meaning apart, while the message joins them, as in
  // "Qorv_LoginDevice failed: -11301 wrong password".
  Json detail{{"call", call}, {"host_error", hostError}, {"meaning", hostErrorMeaning(hostError)}};
  return Failure(kExitCallFailed, std::string(call) + " failed: " + describeHostError(hostError),
                 std::move(detail));
}

Failure nothingArrived(std::string_view call, std::string_view what) {
  Json detail{{"call", call}, {"reason", what}};
  return Failure(kExitNothingArrived, std::string(call) + ": " + std::string(what),
                 std::move(detail));
}

Failure usageError(std::string message) {
  // Must come before the return: it copies the message, which is moved from there.
  Json detail{{"reason", message}};
  return Failure(kExitUsage, std::move(message), std::move(detail));
}

Failure notSupported(std::string_view operation, std::string_view why) {
  Json detail{{"operation", operation}, {"reason", "not supported by this plug-in"}, {"why", why}};
  return Failure(
      kExitNotSupported,
      std::string(operation) + ": not supported by this plug-in (" + std::string(why) + ")",
      std::move(detail));
}

Failure localFileError(std::string_view action, std::string_view path, int error) {
  std::string reason = writeErrorText(error);
  Json detail{{"path", path}, {"reason", reason}};
  return Failure(kExitLocalFile,
                 "cannot " + std::string(action) + " " + std::string(path) + ": " + reason,
                 std::move(detail));
}

}  // namespace qorv::host::cli
