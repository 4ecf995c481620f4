#include "options.h"

#include "codes.h"
#include "failure.h"
#include "local_time.h"

namespace qorv::host::cli {

// The change is made in place and the empty string returned tells CLI11 that the value is
// accepted. Attach it with transform(), since check() drops changes to the value.
CLI::Validator userPath() {
  return CLI::Validator(
      [](std::string& value) {
        value = absoluteUserPath(value);
        return std::string();
      },
      "", "");
}

namespace {

// A plug-in name stays a name; anything with a slash is a path.
CLI::Validator pluginPath() {
  return CLI::Validator(
      [](std::string& value) {
        // calmoth has no slash and stays as typed, while ./calmoth.so is made absolute.
        if (value.find('/') != std::string::npos) value = absoluteUserPath(value);
        return std::string();
      },
      "", "");
}

}  // namespace

// CLI11 reads the environment variable before it tests for required options, so the variable alone
// satisfies `required`, and its value passes through the same transform.
void addPluginOption(CLI::App& command, std::string& plugin, bool required) {
  command.add_option("-p,--plugin", plugin, "brivane, calmoth, or the path of a plug-in library")
      ->envname("QORV_HOST_PLUGIN")
      ->transform(pluginPath())
      ->required(required);
}

void checkPlugin(const std::string& plugin) {
  if (plugin.empty()) throw usageError("--plugin is required (or QORV_HOST_PLUGIN)");
}

void addConnectionOptions(CLI::App& command, ConnectionOptions& connection) {
  command
      .add_option("-a,--address", connection.address, "device address (with --p2p: the device ID)")
      ->capture_default_str()
      ->group("Connection");
  command.add_option("--port", connection.port, "device port")
      ->check(CLI::Range(1, 65535))
      ->group("Connection");
  command.add_option("-u,--user", connection.user, "user name")
      ->capture_default_str()
      ->group("Connection");
  command
      .add_option("--password", connection.password,
                  "password; better QORV_HOST_PASSWORD or --device (a password given here "
                  "shows in the process list)")
      ->envname("QORV_HOST_PASSWORD")
      ->group("Connection");
  command.add_flag("--p2p", connection.p2p, "log in through the P2P proxy (Calmoth)")
      ->group("Connection");
}

void checkConnection(const ConnectionOptions& connection) {
  if (connection.port == 0 && !connection.p2p) throw usageError("--port is required (or --p2p)");
  if (connection.address.empty()) throw usageError("--address must not be empty");
}

void addTimeWindowOptions(CLI::App& command, TimeWindow& window) {
  command.add_option("--from", window.from, "start of the time window (local time)")
      ->capture_default_str();
  command.add_option("--to", window.to, "end of the time window (local time)")
      ->capture_default_str();
}

// Both ends are parsed against the same `now`, so relative times cannot drift apart between two
// clock readings. Equal ends pass; only a start after the end is refused.
std::pair<std::time_t, std::time_t> resolveTimeWindow(const TimeWindow& window, std::time_t now) {
  std::string error;
  const auto from = parseTime(window.from, now, error);
  if (!from) throw usageError("--from: " + error);
  const auto to = parseTime(window.to, now, error);
  if (!to) throw usageError("--to: " + error);
  if (*from > *to)
    throw usageError("--from (" + formatLocalTime(*from) + ") is after --to (" +
                     formatLocalTime(*to) + ")");
  return {*from, *to};
}

int resolveStreamType(const std::string& text) {
  // The condition tests whether a value came back, not the number itself, so stream type 0 is
  // accepted.
  if (auto type = parseStreamType(text)) return *type;
  throw usageError("--stream '" + text + "': expected main, main-alt, sub, sub2, sub3 or 0..4");
}

}  // namespace qorv::host::cli
