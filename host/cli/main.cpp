// qorv-host: a command-line host for the device-adapter plug-ins.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli_app.h"
#include "commands.h"
#include "plugin_call.h"
#include "plugin_console.h"
#include "waiting.h"

// Under ThreadSanitizer: Qt Core, which the plug-ins run on, is not instrumented, so the
// synchronisation inside its thread and wait-condition code shows as races in its frames.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\n"; }

int main(int argc, char** argv) {
  using namespace qorv::host::cli;
  installInterruptHandler();
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  PluginConsole* console = PluginConsole::start();
  std::ostream out(console ? console->toolOut() : std::cout.rdbuf());
  std::ostream err(console ? console->toolErr() : std::cerr.rdbuf());
  int code = 0;
  {
    Cli cli(out, err, terminal);
    registerAllCommands(cli);
    code = cli.run(argc, argv);
  }
  out.flush();
  err.flush();
  if (console) console->finish();
  // A plug-in call left running after Ctrl+C: the program ends now, without unloading the
  // plug-in or running the exit handlers under the feet of the plug-in's thread.
  if (callsLeftRunning() > 0) std::_Exit(code);
  return code;
}
