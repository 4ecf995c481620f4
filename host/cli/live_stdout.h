// live -o -: the live view written to stdout as a stream a player reads (see
// cmd_live_stdout.cpp); built with the gateway.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "operations.h"
#include "output.h"
#include "session.h"

namespace qorv::host::cli {

// The output path that means stdout.
inline constexpr const char* kStdoutPath = "-";

// A path option's value made absolute (userPath()), except "-".
CLI::Validator userPathOrStdout();

// `format`: "mkv" or "h264". Throws Failure.
void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out);

}  // namespace qorv::host::cli
