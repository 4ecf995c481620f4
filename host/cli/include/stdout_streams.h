// live -o - and playback -o -: the stream a player reads on stdout. The gateway, which muxes
// it, lends it to the command line (Cli::setStdoutStreams) before the commands register;
// without it -o names a raw file only and there is no --format.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "operations.h"
#include "output.h"
#include "session.h"

namespace qorv::host::cli {

class Cli;

// The output path that means stdout.
inline constexpr const char* kStdoutPath = "-";

class StdoutStreams {
 public:
  virtual ~StdoutStreams() = default;
  // `format`: "mkv" or "h264". Throws Failure.
  virtual void live(Session& session, Long login, const LiveRequest& request,
                    const std::string& format, Output& out) const = 0;
  // The playback of `request` (its output ignored) to stdout; the result as runPlayback's.
  virtual PlaybackResult playback(Session& session, Long login, PlaybackRequest request,
                                  const std::string& format, Output& out) const = 0;
};

// -o/--output of live and playback, and with the streams on stdout lent, its "-" and
// --format (which then goes only with -o -).
void addStreamOutputOptions(Cli& cli, CLI::App& command, std::string& output, std::string& format);

}  // namespace qorv::host::cli
