// The command line: global options, the subcommands each group registers, and the one
// place where a command's outcome becomes an exit code, an error line and (with --json)
// the JSON document.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "session.h"

namespace qorv::host::cli {

class StdoutStreams;

struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  bool verbose = false;     // show the plug-ins' console lines
  int adapterId = -1;       // < 0: the plug-in family's own
  std::string devicesFile;  // empty: QORV_HOST_DEVICES, else qorv-devices.yaml here
};

// Environment variables set for one command, restored (or removed) when it ends.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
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
  CLI::App* add(CLI::App& parent, const std::string& name, const std::string& description, Run run);

  // -p/--plugin, the connection options and -d/--device NAME for a command that talks to
  // one device. A named device fills `plugin` and `connection` from the device file before
  // the command runs; without one, --plugin (or QORV_HOST_PLUGIN) is required.
  void addDeviceOptions(CLI::App& command, std::string& plugin, ConnectionOptions& connection,
                        bool pluginRequired = true);

  // `option` of `command` means something only together with what `present` tells (another
  // option, a value of one): given without it, the command is refused before it runs (exit
  // 2, "<option> goes with <what>").
  void onlyWith(CLI::App& command, const std::string& option, std::string what,
                std::function<bool()> present);

  // The streams on stdout that live and playback offer (-o -), lent by the gateway before
  // the commands register; none without it.
  void setStdoutStreams(std::shared_ptr<const StdoutStreams> streams);
  const StdoutStreams* stdoutStreams() const { return m_stdoutStreams.get(); }

  // Parses and runs; returns the exit code.
  int run(int argc, const char* const* argv);

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_terminal;
  CLI::App m_app;
  GlobalOptions m_global;
  std::shared_ptr<const StdoutStreams> m_stdoutStreams;
  std::map<const CLI::App*, Run> m_commands;
  struct DeviceBinding {
    std::string* plugin;
    ConnectionOptions* connection;
    std::shared_ptr<std::string> device;
    bool pluginRequired;
  };
  std::map<const CLI::App*, DeviceBinding> m_deviceBindings;
  struct OptionRule {
    std::string option;
    std::string what;
    std::function<bool()> present;
  };
  std::multimap<const CLI::App*, OptionRule> m_optionRules;

  // The rules of `command`, and the output names whose format the command decides.
  void checkOptions(const CLI::App& command) const;

  void applyDevice(const DeviceBinding& binding, Output& output, ScopedEnvironment& environment);
  // The error line (or document) of bad arguments; exit 2.
  int usageFailure(const std::string& message, bool json);
};

}  // namespace qorv::host::cli
