// The command line: global options, the subcommands each group registers, and the one
// place where a command's outcome becomes an exit code, an error line and (with --json)
// the JSON document.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "output.h"
#include "session.h"

namespace qorv::host::cli {

struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  bool verbose = false;  // show the plug-ins' console lines
  int adapterId = -1;  // < 0: the plug-in family's own
  std::string devicesFile;  // empty: QORV_HOST_DEVICES, else qorv-devices.yaml here
};

class Cli {
 public:
  using Run = std::function<void(Output&)>;

  // `terminal`: stderr is a terminal (progress bars).
  Cli(std::ostream& out, std::ostream& err, bool terminal);

  CLI::App& app() { return m_app; }
  const GlobalOptions& global() const { return m_global; }

  // A subcommand of `parent` that runs `run` when chosen. `run` reports failure by
  // throwing Failure; returning means success.
  CLI::App* add(CLI::App& parent, const std::string& name, const std::string& description,
                Run run);

  // -p/--plugin, the connection options and -d/--device NAME for a command that talks to
  // one device. A named device fills `plugin` and `connection` from the device file before
  // the command runs; without one, --plugin (or QORV_HOST_PLUGIN) is required.
  void addDeviceOptions(CLI::App& command, std::string& plugin, ConnectionOptions& connection,
                        bool pluginRequired = true);

  // Parses and runs; returns the exit code.
  int run(int argc, const char* const* argv);

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_terminal;
  CLI::App m_app;
  GlobalOptions m_global;
  std::map<const CLI::App*, Run> m_commands;
  struct DeviceBinding {
    std::string* plugin;
    ConnectionOptions* connection;
    std::shared_ptr<std::string> device;
    bool pluginRequired;
  };
  std::map<const CLI::App*, DeviceBinding> m_deviceBindings;

  void applyDevice(const DeviceBinding& binding, Output& output);
  // The error line (or document) of bad arguments; exit 2.
  int usageFailure(const std::string& message, bool json);
};

}  // namespace qorv::host::cli
