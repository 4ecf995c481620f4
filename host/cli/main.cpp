// qorv-host: a command-line host for the device-adapter plug-ins.
#include <unistd.h>

#include <iostream>

#include "cli_app.h"
#include "commands.h"
#include "tool_stdout.h"
#include "waiting.h"

int main(int argc, char** argv) {
  using namespace qorv::host::cli;
  installInterruptHandler();
  std::streambuf* own = takeStdout();
  std::ostream out(own ? own : std::cout.rdbuf());
  Cli cli(out, std::cerr, ::isatty(STDERR_FILENO) != 0);
  registerInfoCommand(cli);
  registerDiscoverCommand(cli);
  registerDeviceCommands(cli);
  registerLiveCommands(cli);
  registerPtzCommand(cli);
  registerRecordCommands(cli);
  registerTalkCommand(cli);
  registerConfigCommands(cli);
  registerDemoCommand(cli);
  const int code = cli.run(argc, argv);
  out.flush();
  return code;
}
