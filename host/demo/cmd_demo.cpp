// demo: the tour of each plug-in, against the devices given by options or, with none
// given, against the simulator's default site started in this process; then a summary.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cli_app.h"
#include "commands.h"
#include "demo.h"
#include "demo_site.h"
#include "failure.h"
#include "options.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParserLibrary = "SDK/QORVSDK/StreamReaderModule.dll";

struct DemoOptions {
  ConnectionOptions brivane{"127.0.0.1", 0, "admin", "80417", false};
  ConnectionOptions calmoth{"127.0.0.1", 0, "admin", "vorlu", false};
  std::string calmothDeviceId;
  std::vector<std::string> plugins;  // empty: both
  int channel = 0;
  std::string outputFolder = "demo-out";
  double stepSeconds = 2;
};

// Changes the current directory for as long as it lives.
class ScopedDirectory {
 public:
  explicit ScopedDirectory(const fs::path& to) {
    std::error_code ec;
    m_from = fs::current_path(ec);
    if (ec) return;
    fs::current_path(to, ec);
    m_changed = !ec;
  }
  ~ScopedDirectory() {
    std::error_code ec;
    if (m_changed) fs::current_path(m_from, ec);
  }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;
  bool changed() const { return m_changed; }

 private:
  fs::path m_from;
  bool m_changed = false;
};

// Calmoth loads its stream parser from SDK/QORVSDK under the current directory, as a
// host on the target runs: started elsewhere, its tour runs from the run tree.
std::optional<fs::path> parserFolderFor(std::string_view plugin) {
  if (plugin != "calmoth" || fs::exists(kParserLibrary)) return std::nullopt;
  const fs::path runTree = programFolder();
  if (!fs::exists(runTree / kParserLibrary)) return std::nullopt;
  return runTree;
}

std::string displayName(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

void runDemo(const DemoOptions& options, const Cli& cli, Output& out) {
  const bool devicesGiven =
      options.brivane.port != 0 || options.calmoth.port != 0 || !options.calmothDeviceId.empty();
  std::error_code ec;
  const fs::path folder = fs::absolute(options.outputFolder, ec);
  if (ec) throw localFileError("find", options.outputFolder, ec.value());

  std::unique_ptr<DemoSite> site;
  if (!devicesGiven) {
    site = DemoSite::start();
    for (const std::string& line : site->describe()) out.line(line);
    out.line("");
    out.doc()["site"] = site->json();
  }

  std::vector<TourStep> steps;
  for (const auto& [plugin, connection] :
       {std::pair{"brivane", &options.brivane}, std::pair{"calmoth", &options.calmoth}}) {
    if (!options.plugins.empty() &&
        std::find(options.plugins.begin(), options.plugins.end(), plugin) == options.plugins.end())
      continue;
    TourTarget target;
    target.plugin = plugin;
    target.channel = options.channel;
    target.outputFolder = folder.string();
    target.stepSeconds = options.stepSeconds;
    target.adapterId = cli.global().adapterId;
    if (site) {
      if (const auto device = site->device(plugin)) {
        target.connection = device->connection;
        target.p2p = device->p2p;
        target.p2pWhyNot = device->p2pWhyNot;
        target.site = &site->tourSite(device->name);
      } else {
        target.skipReason = "no " + displayName(plugin) + " device in the site";
      }
    } else {
      target.connection = *connection;
      if (std::string_view(plugin) == "calmoth" && !options.calmothDeviceId.empty()) {
        target.p2p = ConnectionOptions{options.calmothDeviceId, 0, connection->user,
                                       connection->password, true};
      } else {
        target.p2pWhyNot = "no device ID given (--calmoth-device-id)";
      }
    }
    std::optional<ScopedDirectory> runTree;
    if (target.skipReason.empty())
      if (const auto parserFolder = parserFolderFor(plugin)) {
        runTree.emplace(*parserFolder);
        if (runTree->changed())
          out.note(std::string(plugin) + ": touring from " + parserFolder->string() + ", where " +
                   kParserLibrary + " is");
      }
    auto tour = runTour(target, out);
    steps.insert(steps.end(), tour.begin(), tour.end());
  }
  out.line(tourTable(steps).render());
  out.line("files in " + folder.string());
  out.doc()["output_folder"] = folder.string();
  out.doc()["steps"] = tourJson(steps);
  const auto failed =
      std::count_if(steps.begin(), steps.end(), [](const TourStep& s) { return !s.ok(); });
  if (failed > 0)
    throw Failure(kExitCallFailed, "demo: " + std::to_string(failed) + " of " +
                                       std::to_string(steps.size()) + " steps failed");
}

void addDevice(CLI::App& command, const std::string& name, ConnectionOptions& c) {
  const std::string group = "Device of " + name;
  command.add_option("--" + name + "-address", c.address, "address")
      ->capture_default_str()
      ->group(group);
  command.add_option("--" + name + "-port", c.port, "port (none: no tour for " + name + ")")
      ->check(CLI::Range(1, 65535))
      ->group(group);
  command.add_option("--" + name + "-user", c.user, "user")->capture_default_str()->group(group);
  command.add_option("--" + name + "-password", c.password, "password")->group(group);
}

}  // namespace

void registerDemoCommand(Cli& cli) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command =
      cli.add(cli.app(), "demo",
              "tour both plug-ins, then a summary table: against the devices given, or with none "
              "given against the simulator's default site started in this process",
              [&cli, options](Output& out) { runDemo(*options, cli, out); });
  addDevice(*command, "brivane", options->brivane);
  addDevice(*command, "calmoth", options->calmoth);
  command
      ->add_option("--calmoth-device-id", options->calmothDeviceId, "device ID for the P2P login")
      ->group("Device of calmoth");
  command->add_option("-p,--plugin", options->plugins, "tour only this plug-in (repeatable)")
      ->check(CLI::IsMember({"brivane", "calmoth"}));
  command->add_option("-c,--channel", options->channel, "channel to tour")->capture_default_str();
  command->add_option("--out", options->outputFolder, "folder for the downloads")
      ->capture_default_str();
  command
      ->add_option("--step-seconds", options->stepSeconds,
                   "length of each live capture and talk (playback: 1.5 times)")
      ->check(CLI::Range(0.5, 60.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
