// qorv-host: a command-line host for the device-adapter plug-ins.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin_library.h"

namespace {

// A plug-in named "brivane" or "calmoth" is found in the run tree; anything else is a path.
std::string pluginPath(const std::string& nameOrPath) {
  if (nameOrPath == "brivane" || nameOrPath == "calmoth") return "./lib" + nameOrPath + ".so";
  return nameOrPath;
}

int runInfo(const std::string& plugin, bool init) {
  std::string error;
  auto library = qorv::host::PluginLibrary::open(pluginPath(plugin), &error);
  if (!library) {
    std::fprintf(stderr, "qorv-host: cannot load %s: %s\n", plugin.c_str(), error.c_str());
    return 3;
  }
  std::printf("%s: %zu of %zu exports resolved\n", library->path().c_str(),
              library->resolvedCount(), qorv::kExportCount);
  for (const auto& name : library->missingExports()) std::printf("  missing: %s\n", name.c_str());
  if (init && library->api().InitSDK) {
    bool ok = library->api().InitSDK(0);
    std::printf("  Qorv_InitSDK: %s\n", ok ? "true" : "false");
    library->api().UnInitSDK();
  }
  return library->complete() ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorv-host: drives device-adapter plug-ins through their 28 exports"};
  app.require_subcommand(1);

  std::string plugin = "brivane";
  bool init = false;
  auto* info = app.add_subcommand("info", "load a plug-in and list its exports");
  info->add_option("plugin", plugin, "brivane, calmoth, or a path to a plug-in library");
  info->add_flag("--init", init, "also call Qorv_InitSDK and Qorv_UnInitSDK");

  auto* demo = app.add_subcommand("demo", "tour both plug-ins");

  CLI11_PARSE(app, argc, argv);

  if (*info) return runInfo(plugin, init);
  if (*demo) {
    int rc = 0;
    for (const char* name : {"brivane", "calmoth"}) rc |= runInfo(name, false);
    return rc;
  }
  return 0;
}
