#include "stdout_streams.h"

#include "cli_app.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

// userPath(), except "-".
CLI::Validator userPathOrStdout() {
  return CLI::Validator(
      [](std::string& value) {
        if (value != kStdoutPath) value = absoluteUserPath(value);
        return std::string();
      },
      "", "");
}

}  // namespace

void addStreamOutputOptions(Cli& cli, CLI::App& command, std::string& output, std::string& format) {
  if (!cli.stdoutStreams()) {
    command.add_option("-o,--output", output, "write the raw stream to this file")
        ->transform(userPath());
    return;
  }
  command
      .add_option("-o,--output", output,
                  "write the raw stream to this file; -: a stream players read, on stdout "
                  "(--format), all text on stderr")
      ->transform(userPathOrStdout());
  command.add_option("--format", format, "with -o -: mkv or h264")
      ->check(CLI::IsMember({"mkv", "h264"}))
      ->capture_default_str();
  cli.onlyWith(command, "--format", "-o - (the format of the stream on stdout)",
               [&output] { return output == kStdoutPath; });
}

}  // namespace qorv::host::cli
