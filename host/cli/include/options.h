// Options several commands share: the plug-in, the connection, a channel, a time window,
// and the stream type; with the checks that turn bad values into exit code 2.
#pragma once

#include <CLI/CLI.hpp>

#include <ctime>
#include <string>
#include <utility>

#include "session.h"

namespace qorv::host::cli {

// Makes a path option's value absolute as it is read: the plug-ins later run with the run
// tree as the current directory, and the user's paths mean what they meant where typed.
CLI::Validator userPath();

// -p/--plugin NAME|PATH (or QORV_HOST_PLUGIN).
void addPluginOption(CLI::App& command, std::string& plugin, bool required = true);
// Throws Failure (exit 2) when no plug-in was named (for commands where it is optional).
void checkPlugin(const std::string& plugin);

// --address, --port, --user, --password (or QORV_HOST_PASSWORD), --p2p.
void addConnectionOptions(CLI::App& command, ConnectionOptions& connection);
// Throws Failure (exit 2) when the port is missing for a direct login.
void checkConnection(const ConnectionOptions& connection);

struct TimeWindow {
  std::string from = "now-24h";
  std::string to = "now";
};

// --from, --to.
void addTimeWindowOptions(CLI::App& command, TimeWindow& window);
// Both ends parsed; throws Failure (exit 2) when one does not parse or from > to.
std::pair<std::time_t, std::time_t> resolveTimeWindow(const TimeWindow& window, std::time_t now);

// A stream type by name or code; throws Failure (exit 2).
int resolveStreamType(const std::string& text);

}  // namespace qorv::host::cli
