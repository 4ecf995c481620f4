// Exit codes of qorv-host, with the meanings printed by --help.
#pragma once

#include <string>

namespace qorv::host::cli {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitCallFailed = 1,      // a plug-in call failed
  kExitUsage = 2,           // bad arguments
  kExitCannotLoad = 3,      // the plug-in library cannot be loaded
  kExitExportsMissing = 4,  // the library lacks some of the 28 exports
  kExitNothingArrived = 5,  // nothing (or not enough) arrived in time
  kExitLocalFile = 6,       // a local file could not be written or read
  kExitNotSupported = 7,    // the plug-in does not carry the operation out
  kExitCannotListen = 8,    // serve: the address or port to listen on cannot be taken
  kExitInterrupted = 130,   // stopped by SIGINT or SIGTERM, after cleaning up
};

struct ExitCodeInfo {
  int code;
  const char* meaning;
};

inline constexpr ExitCodeInfo kExitCodes[] = {
    {kExitSuccess, "success"},
    {kExitCallFailed, "a plug-in call failed (the error line names it)"},
    {kExitUsage, "bad arguments"},
    {kExitCannotLoad, "the plug-in cannot be loaded"},
    {kExitExportsMissing, "the plug-in lacks some of the 28 exports"},
    {kExitNothingArrived, "nothing arrived in time (no data, alarm, device, search result or "
                          "download progress)"},
    {kExitLocalFile, "a local file could not be written, or is in the way"},
    {kExitNotSupported, "not supported by this plug-in"},
    {kExitCannotListen, "serve: the address or port to listen on is in use or not this machine's"},
    {kExitInterrupted, "interrupted (streams stopped, devices logged out first)"},
};

// The "Exit codes:" block of --help.
std::string exitCodeHelp();

}  // namespace qorv::host::cli
