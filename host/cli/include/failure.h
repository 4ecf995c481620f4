// The one error type of the tool: a message for the error line, the exit code, and a
// machine-readable detail for --json. Plug-in calls report errors as values; the
// commands turn a failed call into a Failure, which unwinds through the RAII guards
// (streams stopped, devices logged out, SDK released) up to the command runner.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>

#include "exit_codes.h"

namespace qorv::host::cli {

using Json = nlohmann::ordered_json;

class Failure : public std::exception {
 public:
  Failure(int exitCode, std::string message, Json detail = Json::object());

  int exitCode() const { return m_exitCode; }
  const std::string& message() const { return m_message; }
  const Json& detail() const { return m_detail; }
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  int m_exitCode;
  std::string m_message;
  Json m_detail;
};

// "<call> failed: <why>", exit 1.
Failure callFailed(std::string_view call, std::string_view why);
// "<call> failed: -11301 wrong password", exit 1.
Failure hostErrorFailure(std::string_view call, int hostError);
// "<what>", exit 5.
Failure nothingArrived(std::string_view call, std::string_view what);
// Bad arguments, exit 2.
Failure usageError(std::string message);
// "<operation>: not supported by this plug-in (<why>)", exit 7.
Failure notSupported(std::string_view operation, std::string_view why);
// A local file, exit 6; `error` is an errno value.
Failure localFileError(std::string_view action, std::string_view path, int error);

}  // namespace qorv::host::cli
