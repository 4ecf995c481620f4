#include "commands.h"

#ifdef QORV_HOST_GATEWAY
#include "gateway_commands.h"
#else
namespace qorv::host::cli {
// Built without the gateway: no streams on stdout to lend, no commands of its own.
static void lendStdoutStreams(Cli&) {}
static void registerServeCommand(Cli&) {}
static void registerCaptureCommands(Cli&) {}
}  // namespace qorv::host::cli
#endif

namespace qorv::host::cli {

// The groups main() registers, in its order; for the tests, which drive the same command line.
void registerAllCommands(Cli& cli) {
  lendStdoutStreams(cli);  // before live and playback register their -o
  registerInfoCommand(cli);
  registerDiscoverCommand(cli);
  registerDeviceCommands(cli);
  registerLiveCommands(cli);
  registerPtzCommand(cli);
  registerRecordCommands(cli);
  registerTalkCommand(cli);
  registerConfigCommands(cli);
  registerDeviceFileCommands(cli);
  registerDemoCommand(cli);
  registerServeCommand(cli);
  registerCaptureCommands(cli);
}

}  // namespace qorv::host::cli
