#include "commands.h"

#ifdef QORV_HOST_GATEWAY
#include "gateway_commands.h"
#endif

namespace qorv::host::cli {

// The groups main() registers, in its order; for the tests, which drive the same command line.
void registerAllCommands(Cli& cli) {
#ifdef QORV_HOST_GATEWAY
  lendStdoutStreams(cli);
#endif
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
#ifdef QORV_HOST_GATEWAY
  registerServeCommand(cli);
  registerCaptureCommands(cli);
#endif
}

}  // namespace qorv::host::cli
