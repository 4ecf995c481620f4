// info: load plug-ins, list the exports resolved, optionally initialise.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli_app.h"
#include "commands.h"
#include "failure.h"
#include "plugin_library.h"
#include "session.h"

namespace qorv::host::cli {

namespace {

// Loads each named plug-in, reports which exports it resolves and, on request, tries its
// initialise and uninitialise calls. One helper handles a single plug-in: it fills that plug-in's
// JSON entry as it goes and returns an exit code with a message. The command callback runs it for
// every name, so one bad plug-in does not stop the rest, and afterwards throws for the highest
// code.
struct InfoOptions {
  std::vector<std::string> plugins{"brivane", "calmoth"};
  bool init = false;
  bool list = false;
};

// Loads one plug-in; returns its exit code (0, 1, 3 or 4) and fills `entry`, and `message`
// for a failure.
int inspect(const std::string& plugin, const InfoOptions& options, int adapterId, Output& out,
            Json& entry, std::string& message) {
  const std::string path = resolvePluginPath(plugin);
  entry["plugin"] = plugin;
  entry["path"] = path;
  std::string error;
  auto library = host::PluginLibrary::open(path, &error);
  if (!library) {
    // The error may already start with the path, which both the message below and the entry give
    // on their own. Searching backwards from position 0 tests the start only, and the 2 covers the
    // colon and the space: "/p/a.so: not found" becomes "not found".
    if (error.rfind(path + ": ", 0) == 0) error.erase(0, path.size() + 2);
    entry["loaded"] = false;
    entry["error"] = error;
    message = "cannot load " + path + ": " + error;
    // The entry ends here with "loaded" false and the error. The family and the export figures
    // exist only for a library that opened.
    return kExitCannotLoad;
  }
  entry["loaded"] = true;
  entry["family"] = familyName(familyFromPath(path));
  entry["resolved"] = library->resolvedCount();
  entry["missing"] = library->missingExports();
  out.line(path + ": " + std::to_string(library->resolvedCount()) + " of " +
           std::to_string(kExportCount) + " exports resolved");
  for (const auto& name : library->missingExports()) out.line("  missing: " + name);
  if (options.list) {
    Json exports = Json::array();
    for (std::size_t i = 0; i < kExportCount; ++i) {
      const std::string name = kExportNames[i];
      // An export counts as resolved when its name is not among the missing ones.
      const bool found =
          std::find(library->missingExports().begin(), library->missingExports().end(), name) ==
          library->missingExports().end();
      // Ordinals count from 1, so index 0 is ordinal 1.
      exports.push_back({{"ordinal", i + 1}, {"name", name}, {"resolved", found}});
      // The extra space lines up ordinals 1 to 9 with the two-digit ones.
      out.line("  " + std::string(i < 9 ? " " : "") + std::to_string(i + 1) + "  " + name +
               (found ? "" : "  (missing)"));
    }
    entry["exports"] = std::move(exports);
  }
  // Both functions must have resolved, since the second is called whatever the first returns.
  // Other exports may be missing. If either of the two is absent, the entry gets no "init" key.
  if (options.init && library->api().InitSDK && library->api().UnInitSDK) {
    const Family family = familyFromPath(path);
    // An adapter ID of 0 or more from the command line wins, 0 included. A negative one means none
    // was given, and the family decides: 4 for brivane, 3 for calmoth, 0 for the rest.
    const int id = adapterId >= 0              ? adapterId
                   : family == Family::brivane ? 4
                   : family == Family::calmoth ? 3
                                               : 0;
    const bool ok = library->api().InitSDK(id);
    library->api().UnInitSDK();
    entry["init"] = ok;
    entry["adapter_id"] = id;
    out.line(std::string("  Qorv_InitSDK(") + std::to_string(id) + "): " + (ok ? "true" : "false") +
             ", then Qorv_UnInitSDK");
    // A failed initialise sets the exit code only for a complete library. With exports missing,
    // the code falls through to that failure, and the entry still records "init" as false.
    if (!ok && library->complete()) {
      message = "Qorv_InitSDK failed: returned false (" + path + ")";
      return kExitCallFailed;
    }
  }
  if (!library->complete()) {
    message = path + ": " + std::to_string(library->missingExports().size()) + " of " +
              std::to_string(kExportCount) + " exports missing";
    return kExitExportsMissing;
  }
  return kExitSuccess;
}

}  // namespace

void registerInfoCommand(Cli& cli) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = cli.add(cli.app(), "info", "load plug-ins and list the exports they resolve",
                              [&cli, options](Output& out) {
                                Json plugins = Json::array();
                                int worst = kExitSuccess;
                                std::string worstMessage;
                                for (const auto& plugin : options->plugins) {
                                  Json entry = Json::object();
                                  std::string message;
                                  const int rc = inspect(plugin, *options, cli.global().adapterId,
                                                         out, entry, message);
                                  // Only a strictly higher code replaces the current one, so among
                                  // equals the first plug-in's message stays. Results of 0, 3 and
                                  // 1 in that order end as 3 with the second plug-in's message.
                                  if (rc > worst) {
                                    worst = rc;
                                    worstMessage = message;
                                  }
                                  plugins.push_back(std::move(entry));
                                }
                                out.doc()["plugins"] = std::move(plugins);
                                // Thrown after the loop, when the document already holds an entry
                                // for every plug-in, failed ones included.
                                if (worst != kExitSuccess) throw Failure(worst, worstMessage);
                              });
  // Names on the command line replace the default pair; they are not added to it.
  command->add_option("plugins", options->plugins, "plug-ins (default: brivane calmoth)");
  command->add_flag("--init", options->init, "also call Qorv_InitSDK and Qorv_UnInitSDK");
  command->add_flag("--list", options->list, "list the 28 exports by ordinal");
}

}  // namespace qorv::host::cli
