#include "cli_app.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "device_file.h"
#include "exit_codes.h"
#include "failure.h"
#include "options.h"
#include "plugin_console.h"
#include "stdout_streams.h"
#include "waiting.h"

namespace qorv::host::cli {

std::string exitCodeHelp() {
  std::string text = "Exit codes:\n";
  for (const ExitCodeInfo& info : kExitCodes) {
    std::string code = std::to_string(info.code);
    text +=
        "  " + code + std::string(code.size() < 5 ? 5 - code.size() : 1, ' ') + info.meaning + "\n";
  }
  return text;
}

Cli::Cli(std::ostream& out, std::ostream& err, bool terminal)
    : m_out(out),
      m_err(err),
      m_terminal(terminal),
      m_app("qorv-host: loads a device-adapter plug-in, resolves its 28 exports by name and "
            "drives devices through them",
            "qorv-host") {
  takeStartFolder();
  m_app.require_subcommand(1);
  m_app.fallthrough();
  m_app.set_version_flag("--version", std::string("qorv-host ") + QORV_VERSION,
                         "print the version and exit");
  m_app.add_flag("--json", m_global.json,
                 "print one JSON document on stdout (what streams: one object a line)");
  m_app.add_flag("-q,--quiet", m_global.quiet, "no notes and no progress on stderr");
  m_app.add_flag("-v,--verbose", m_global.verbose,
                 std::string("show the plug-ins' own console lines on stderr, prefixed \"") +
                     kPluginLinePrefix + "\"");
  m_app.add_option("--adapter-id", m_global.adapterId,
                   "value passed to Qorv_InitSDK (default: 4 for brivane, 3 for calmoth)");
  m_app
      .add_option("--devices", m_global.devicesFile,
                  "the device file (default: $QORV_HOST_DEVICES, else qorv-devices.yaml here)")
      ->transform(userPath());
  m_app.footer("Plug-ins: brivane or calmoth (lib<name>.so beside qorv-host), or a path.\n"
               "Devices by name: -d NAME from the device file (--devices, qorv-devices.yaml).\n"
               "Times are local ISO 8601 (2024-05-01T12:30:00), or now, now-2h, -30m.\n\n" +
               exitCodeHelp());
}

CLI::App* Cli::add(CLI::App& parent, const std::string& name, const std::string& description,
                   Run run) {
  CLI::App* command = parent.add_subcommand(name, description);
  // Lets global options follow the command name: in "record --json" the flag is handed up to the
  // parent.
  command->fallthrough();
  // CLI11 owns the command and keeps its address, which makes the pointer usable as a key.
  m_commands[command] = std::move(run);
  return command;
}

void Cli::setStdoutStreams(std::shared_ptr<const StdoutStreams> streams) {
  m_stdoutStreams = std::move(streams);
}

void Cli::onlyWith(CLI::App& command, const std::string& option, std::string what,
                   std::function<bool()> present) {
  m_optionRules.emplace(&command, OptionRule{option, std::move(what), std::move(present)});
}

namespace {

// Commands that write one format whatever the file is called: a name that says another is
// refused, so that no file carries a format it does not hold.
struct OutputFormat {
  std::string_view command;
  std::string_view format;
  std::string_view extensions[2];
};

constexpr OutputFormat kOutputFormats[] = {
    {"snapshot", "a JPEG", {".jpg", ".jpeg"}},
};

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void Cli::checkOptions(const CLI::App& command) const {
  const auto [first, last] = m_optionRules.equal_range(&command);
  for (auto it = first; it != last; ++it) {
    const OptionRule& rule = it->second;
    const CLI::Option* option = command.get_option_no_throw(rule.option);
    if (option && option->count() > 0 && !rule.present())
      throw usageError(rule.option + " goes with " + rule.what);
  }
  if (command.get_parent() != &m_app) return;
  for (const OutputFormat& format : kOutputFormats) {
    if (command.get_name() != format.command) continue;
    const CLI::Option* output = command.get_option_no_throw("--output");
    if (!output || output->count() == 0) continue;
    const std::string path = output->as<std::string>();
    const std::string extension = lowerCase(std::filesystem::path(path).extension().string());
    if (extension == format.extensions[0] || extension == format.extensions[1]) continue;
    throw usageError("-o " + shownPath(path) + ": " + std::string(format.command) + " writes " +
                     std::string(format.format) + " (name the file " +
                     std::string(format.extensions[0]) + " or " +
                     std::string(format.extensions[1]) + ")");
  }
}

void Cli::addDeviceOptions(CLI::App& command, std::string& plugin, ConnectionOptions& connection,
                           bool pluginRequired) {
  addPluginOption(command, plugin, false);
  addConnectionOptions(command, connection);
  auto device = std::make_shared<std::string>();
  command
      .add_option("-d,--device", *device,
                  "a device of the device file: replaces -p, --address, --port, --user, "
                  "--password and --p2p")
      ->group("Connection");
  m_deviceBindings[&command] = DeviceBinding{&plugin, &connection, device, pluginRequired};
}

namespace {

// The names a device file holds, for an error line: the first few and how many more.
std::string knownDevices(const DeviceFile& file) {
  constexpr std::size_t kShown = 10;
  if (file.devices.empty()) return "it names none";
  std::string known;
  for (std::size_t i = 0; i < file.devices.size() && i < kShown; ++i)
    known += (i ? ", " : "") + file.devices[i].name;
  if (file.devices.size() > kShown)
    known += " and " + std::to_string(file.devices.size() - kShown) + " more";
  return "it names " + known;
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  // Latest first, so that a variable set twice gets its first value back.
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  const char* previous = std::getenv(name.c_str());
  m_saved.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Cli::applyDevice(const DeviceBinding& binding, Output& output,
                      ScopedEnvironment& environment) {
  if (!binding.device->empty()) {
    const DeviceFile file = readDeviceFile(deviceFilePath(m_global.devicesFile));
    const DeviceEntry* entry = file.find(*binding.device);
    if (!entry)
      throw usageError("no device '" + *binding.device + "' in " + file.path + " (" +
                       knownDevices(file) + ")");
    *binding.plugin = entry->plugin;
    *binding.connection = entry->connection;
    binding.connection->password = entry->readPassword();
    if (entry->adapterId && m_global.adapterId < 0) m_global.adapterId = *entry->adapterId;
    // The P2P proxy finds its relay through its variable, read when its client is made at
    // the first P2P login: set for this command, as it was afterwards.
    if (entry->relayPort) environment.set(kRelayPortVariable, std::to_string(*entry->relayPort));
    output.doc()["device_name"] = entry->name;
  }
  if (binding.pluginRequired && binding.plugin->empty())
    throw usageError("--plugin or --device is required (or QORV_HOST_PLUGIN)");
}

namespace {

// Edit distance, for the nearest command name.
std::size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: before step i, row[j] is the distance between
  // the first i-1 characters of a and the first j of b. "serch" and "search" are 1 apart.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs this old value as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The first word where a command is expected that names none: "unknown command 'serch'
// (did you mean 'search'?)". Empty when the words name commands.
std::string unknownCommand(CLI::App& app, int argc, const char* const* argv) {
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return "";
    // A lone "-" is not an option and is checked as a command name.
    if (word.size() > 1 && word[0] == '-') {
      // An option's value is not a command name.
      if (word.find('=') != std::string::npos) continue;
      // Climbs through the parents as option fallthrough does, so a global option after a
      // subcommand is recognised and its value isn't mistaken for a command.
      for (CLI::App* scope = current; scope; scope = scope->get_parent()) {
        const CLI::Option* option = scope->get_option_no_throw(word);
        if (!option) continue;
        // Skips the option's value in the next word; flags expect none and skip nothing.
        if (option->get_items_expected_min() > 0) ++i;
        break;
      }
      continue;
    }
    // The empty filter returns all the subcommands; the call without an argument would return the
    // parsed ones, and nothing is parsed yet.
    const auto subcommands = current->get_subcommands({});
    if (subcommands.empty()) return "";  // a positional argument of the command
    CLI::App* next = nullptr;
    for (CLI::App* sub : subcommands)
      if (sub->get_name() == word) next = sub;
    if (!next) {
      std::string nearest;
      std::size_t best = 3;  // farther than this is no suggestion
      for (CLI::App* sub : subcommands) {
        const std::size_t d = distance(word, sub->get_name());
        // A typed prefix of three letters or more also wins a tie. "rec" is 3 away from "record",
        // which is not below the starting best of 3, yet it is suggested as a prefix.
        if (d < best || (word.size() >= 3 && sub->get_name().rfind(word, 0) == 0 && d <= best)) {
          best = d;
          nearest = sub->get_name();
        }
      }
      const std::string where = current == &app ? "" : " for " + current->get_name();
      return "unknown command '" + word + "'" + where +
             (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)");
    }
    current = next;
  }
  return "";
}

// The footer (plug-ins, times, exit codes) belongs to the top-level help alone.
void clearFooters(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands({})) {
    sub->footer("");
    clearFooters(*sub);
  }
}

bool jsonAsked(int argc, const char* const* argv) {
  // Scans the raw words because the format of an error message is needed even when parsing fails
  // or hasn't begun.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word == "--json") return true;
  }
  return false;
}

// The deepest chosen subcommand.
const CLI::App* chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands())
    if (sub->parsed()) return chosen(*sub);
  return &app;
}

}  // namespace

int Cli::usageFailure(const std::string& message, bool json) {
  Output output(m_out, m_err, json, m_global.quiet, m_terminal);
  // No command was settled on, so the document carries a null name.
  output.doc()["command"] = nullptr;
  const Failure failure = usageError(message);
  output.finish(kExitUsage, &failure);
  if (!json) m_err << "(run with --help for usage)\n";
  return kExitUsage;
}

int Cli::run(int argc, const char* const* argv) {
  clearFooters(m_app);
  const bool json = jsonAsked(argc, argv);
  if (const std::string unknown = unknownCommand(m_app, argc, argv); !unknown.empty())
    return usageFailure(unknown, json);
  try {
    m_app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    m_out << m_app.help();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    m_out << m_app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      m_out << e.what() << '\n';
      return kExitSuccess;
    }
    return usageFailure(e.what(), json);
  }

  setPluginLinesShown(m_global.verbose);
  const CLI::App* command = chosen(m_app);
  auto it = m_commands.find(command);
  if (it == m_commands.end()) {
    // A group such as "config" without its subcommand.
    if (json) return usageFailure(command->get_name() + " needs a subcommand", true);
    m_err << "qorv-host: " << command->get_name() << " needs a subcommand\n" << command->help();
    return kExitUsage;
  }

  Output output(m_out, m_err, m_global.json, m_global.quiet, m_terminal);
  output.doc()["command"] = command->get_parent() && command->get_parent() != &m_app
                                ? command->get_parent()->get_name() + " " + command->get_name()
                                : command->get_name();
  int exitCode = kExitSuccess;
  ScopedEnvironment environment;
  try {
    checkOptions(*command);
    if (auto binding = m_deviceBindings.find(command); binding != m_deviceBindings.end())
      applyDevice(binding->second, output, environment);
    it->second(output);
    if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
    output.finish(exitCode, nullptr);
  } catch (const Failure& failure) {
    exitCode = failure.exitCode();
    output.finish(exitCode, &failure);
  } catch (const std::exception& e) {
    const Failure failure(kExitCallFailed, std::string("internal error: ") + e.what());
    exitCode = failure.exitCode();
    output.finish(exitCode, &failure);
  }
  return exitCode;
}

}  // namespace qorv::host::cli
