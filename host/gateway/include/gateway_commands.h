// The gateway's part of qorv-host, registered by the command line beside the core's groups.
#pragma once

namespace qorv::host::cli {

class Cli;

// Lends live and playback the streams on stdout (-o -, --format): before they register.
void lendStdoutStreams(Cli& cli);
void registerServeCommand(Cli& cli);     // serve
void registerCaptureCommands(Cli& cli);  // record, snapshot

}  // namespace qorv::host::cli
