// qorv-host: a command-line host for the device-adapter plug-ins.
#include <unistd.h>

#include <iostream>

#include "cli_app.h"
#include "commands.h"
#include "tool_stdout.h"
#include "waiting.h"

// Under ThreadSanitizer: Qt Core, which the plug-ins run on, is not instrumented, so the
// synchronisation inside its thread and wait-condition code shows as races in its frames.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n";
}

int main(int argc, char** argv) {
  using namespace qorv::host::cli;
  installInterruptHandler();
  std::streambuf* own = takeStdout();
  std::ostream out(own ? own : std::cout.rdbuf());
  Cli cli(out, std::cerr, ::isatty(STDERR_FILENO) != 0);
  registerAllCommands(cli);
  const int code = cli.run(argc, argv);
  out.flush();
  return code;
}
