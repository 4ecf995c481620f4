// The command line: global options, the subcommands each group registers, and the one
// place where a command's outcome becomes an exit code, an error line and (with --json)
// the JSON document.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "output.h"

namespace qorv::host::cli {

struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  int adapterId = -1;  // < 0: the plug-in family's own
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

  // Parses and runs; returns the exit code.
  int run(int argc, const char* const* argv);

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_terminal;
  CLI::App m_app;
  GlobalOptions m_global;
  std::map<const CLI::App*, Run> m_commands;
};

}  // namespace qorv::host::cli
