// qorv-devsim: runs a simulated site (the embedded default, or a JSON file) until SIGINT
// or SIGTERM, and talks to a running one through its control channel.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "device_file.h"
#include "devsim/control.h"
#include "devsim/fault_fields.h"
#include "devsim/host_environment.h"
#include "devsim/process_limits.h"
#include "devsim/site.h"
#include "ports_file.h"

namespace {

using nlohmann::json;
using qorv::devsim::Site;

// Subcommands contact this port unless told otherwise, and run() prints its --control-port hint
// only when the site uses another.
constexpr std::uint16_t kDefaultControlPort = 37030;

// For the two ports -1 means the option was not given. It cannot be 0, because 0 passes the tests
// in run() and asks for any port.
struct RunOptions {
  std::string config;
  bool freePorts = false;
  bool json = false;
  bool quiet = false;
  int controlPort = -1;
  int discoveryPort = -1;
  std::string deviceFile;
  std::string portsFile;
};

// Counts of 4 analog from 1 and 2 IP from 33 read "4 analog from 1, 2 IP from 33"; a group with
// count 0 is left out along with its comma.
std::string channelsText(const qorv::devsim::DeviceSummary& d) {
  std::string text;
  if (d.analogCount)
    text += std::to_string(d.analogCount) + " analog from " + std::to_string(d.firstAnalogChannel);
  if (d.ipCount) {
    if (!text.empty()) text += ", ";
    text += std::to_string(d.ipCount) + " IP from " + std::to_string(d.firstIpChannel);
  }
  return text.empty() ? "no channels" : text;
}

// Runs one site in the foreground and returns the exit code: 2 when the description cannot be read
// or parsed, 1 when the remembered ports, the start or an output file fails, 0 after a stop
// signal. Configuration and signal mask have to be settled before Site::start; the device and
// ports files come after it, because they record the ports the running site reports.
int run(const RunOptions& o) {
  std::string text;
  if (o.config.empty()) {
    text = qorv::devsim::defaultSiteJson();
  } else {
    std::ifstream in(o.config);
    if (!in) {
      std::fprintf(stderr, "qorv-devsim: cannot read %s\n", o.config.c_str());
      return 2;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  std::string error;
  auto config = qorv::devsim::parseSiteConfig(text, error);
  if (!config) {
    // file:line:column: what is wrong, as compilers say it.
    const std::string file = o.config.empty() ? "the embedded site" : o.config;
    std::fprintf(stderr, "qorv-devsim: %s:%s\n", file.c_str(), error.c_str());
    return 2;
  }
  // A --free-ports site keeps the ports it got, beside its device file or where
  // --ports-file says, and wishes for them again on the next start.
  std::filesystem::path portsFile;
  // portsFile stays empty without --free-ports, and that alone turns off the later steps on
  // remembered ports, even when a device file is written. With a device file site.yaml the name
  // becomes site.yaml.ports unless --ports-file gives another.
  if (o.freePorts) {
    qorv::devsim::useFreePorts(*config);
    if (!o.portsFile.empty())
      portsFile = o.portsFile;
    else if (!o.deviceFile.empty())
      portsFile = qorv::devsim::portsFileBeside(o.deviceFile);
  }
  // The wishes go in after useFreePorts, so that a remembered number replaces the 0 it leaves. A
  // missing file yields an empty set and the start goes on; an unreadable or foreign one ends the
  // run here, before the site starts.
  if (!portsFile.empty()) {
    const auto remembered = qorv::devsim::readPortsFile(portsFile, error);
    if (!remembered) {
      std::fprintf(stderr, "qorv-devsim: %s\n", error.c_str());
      return 1;
    }
    qorv::devsim::wishForRememberedPorts(*remembered, *config, o.controlPort >= 0,
                                         o.discoveryPort >= 0);
  }
  if (o.controlPort >= 0) config->controlPort = static_cast<std::uint16_t>(o.controlPort);
  if (o.discoveryPort >= 0) config->discoveryPort = static_cast<std::uint16_t>(o.discoveryPort);

  // The site's threads inherit this mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigwait needs the signals blocked beforehand. A Ctrl+C during the start stays pending until
  // sigwait takes it, so the site is still stopped in order instead of the process being killed
  // halfway.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Each device listens on its own port and each login holds a connection: a large site
  // needs more descriptors than the usual soft limit allows.
  qorv::devsim::raiseOpenFileLimit();
  auto site = Site::start(*config, error);
  if (!site) {
    std::fprintf(stderr, "qorv-devsim: %s\n", error.c_str());
    return 1;
  }
  int deviceEntries = 0;
  // With free ports the numbers are known only once the site has started. On failure the site is
  // already running, so it is stopped before returning.
  if (!o.deviceFile.empty()) {
    const auto written = qorv::devsim::writeDeviceFile(*site, o.deviceFile);
    if (!written.error.empty()) {
      std::fprintf(stderr, "qorv-devsim: %s\n", written.error.c_str());
      site->stop();
      return 1;
    }
    deviceEntries = written.entries;
  }
  // A port that moved is reported, not treated as an error. The file then gets the ports in use
  // now, so the next start wishes for the new number, not for the one that was taken.
  if (!portsFile.empty()) {
    for (const auto& moved : site->movedPorts())
      std::fprintf(stderr,
                   "qorv-devsim: %s: port %u (kept in %s) is taken now; it listens on %u instead\n",
                   moved.listener.c_str(), moved.wanted, portsFile.c_str(), moved.got);
    if (const std::string failed = qorv::devsim::writePortsFile(*site, portsFile);
        !failed.empty()) {
      std::fprintf(stderr, "qorv-devsim: %s\n", failed.c_str());
      site->stop();
      return 1;
    }
  }
  // What a host needs set to find this site's services, one shell line each.
  json environment = json::object();
  std::vector<std::string> exports;
  for (const auto& v : qorv::devsim::hostVariables(*site))
    if (v.port != 0) {
      environment[v.name] = std::to_string(v.port);
      exports.push_back("export " + v.name + "=" + std::to_string(v.port));
    }
  if (o.json) {
    json devices = json::array();
    for (const auto& d : site->devices()) devices.push_back(qorv::devsim::toJson(d));
    json started{{"site", config->name},
                 {"devices", devices},
                 {"discoveryPort", site->discoveryPort()},
                 {"calmothDiscoveryPort", site->calmothDiscoveryPort()},
                 {"controlPort", site->controlPort()},
                 {"relayPort", site->relayPort()},
                 {"environment", environment}};
    if (!portsFile.empty()) started["portsFile"] = portsFile.string();
    std::printf("%s\n", started.dump().c_str());
  } else {
    std::printf("qorv-devsim: site \"%s\" is running\n", config->name.c_str());
    // Users by name only: passwords stay in the site description, never on the console.
    for (const auto& d : site->devices()) {
      std::string users;
      for (const auto& dc : config->devices)
        if (dc.name == d.name)
          for (const auto& u : dc.users) users += (users.empty() ? "" : ", ") + u.name;
      const std::string type =
          std::to_string(d.typeCode) + (d.typeText.empty() ? "" : " (" + d.typeText + ")");
      std::printf("  %-16s %-8s 127.0.0.1:%-5u type %-9s ID %-13s users %s; %s\n", d.name.c_str(),
                  d.family.c_str(), d.port, type.c_str(), d.serial.c_str(), users.c_str(),
                  channelsText(d).c_str());
    }
    if (site->discoveryPort())
      std::printf("  discovery        UDP 127.0.0.1:%u\n", site->discoveryPort());
    if (site->calmothDiscoveryPort())
      std::printf("  calmoth search   UDP 127.0.0.1:%u\n", site->calmothDiscoveryPort());
    if (site->relayPort()) std::printf("  P2P relay        TCP 127.0.0.1:%u\n", site->relayPort());
    if (site->controlPort())
      std::printf("  control          TCP 127.0.0.1:%u\n", site->controlPort());
    if (!exports.empty()) {
      std::printf("For a host (qorv-host, the plug-ins' tests) to find these services:\n");
      for (const auto& line : exports) std::printf("  %s\n", line.c_str());
    }
    if (site->controlPort() && site->controlPort() != kDefaultControlPort)
      std::printf("Commands to this site: qorv-devsim <command> --control-port %u\n",
                  site->controlPort());
    if (!portsFile.empty())
      std::printf("Ports file: %s (the next start with --free-ports takes these ports again)\n",
                  portsFile.c_str());
    if (!o.deviceFile.empty())
      std::printf("Device file: %s (%d entries; passwords in the .pw files beside it)\n",
                  o.deviceFile.c_str(), deviceEntries);
    std::printf("Stop with Ctrl+C.\n");
  }
  // When stdout is a pipe or a file it is block buffered, and the process is about to wait in
  // sigwait. Without this flush a parent waiting for the start text would see nothing.
  std::fflush(stdout);
  if (!o.quiet) {
    // The sink is set only after the start text is out, so log lines follow it. With --json the
    // request lines also come after the JSON line on the same stdout, unless --quiet is given.
    site->log().setSink([](const qorv::devsim::LogEntry& e) {
      std::printf("[%9.3f] %s\n", e.sinceStart, e.describe().c_str());
      std::fflush(stdout);
    });
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Removing the sink first keeps entries logged during the shutdown off the console.
  site->log().setSink(nullptr);
  site->stop();
  std::printf("qorv-devsim: stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}

// qorv-devsim fault's options, one per fault field (devsim/fault_fields.h), set straight
// into a FaultConfig; the simulator judges the values as it judges a site file's.
class FaultOptions {
 public:
  // Each entry of kFaultFields holds a pointer to a FaultConfig member in a variant. Visiting it
  // yields the member itself, whose C++ type selects the add() overload. CLI11 keeps references to
  // fault and to this object's fields and fills them while parsing, so both have to stay in place
  // until the parse is over.
  FaultOptions(CLI::App& cmd, qorv::devsim::FaultConfig& fault) {
    for (const auto& field : qorv::devsim::kFaultFields)
      std::visit([&](auto m) { add(cmd, field, fault.*m); }, field.member);
  }
  // What the options could not set directly: an error number (0: none) and the match.
  void finish(qorv::devsim::FaultConfig& fault) const {
    // Only meaningful after parsing. Since 0 stands for no error number, an explicit 0 leaves
    // fault.error as it was. The match text has already passed the JSON check by then.
    if (error_) fault.error = error_;
    if (!match_.empty()) fault.match = json::parse(match_);
  }

 private:
  using Field = qorv::devsim::FaultField;
  void add(CLI::App& cmd, const Field& f, bool& flag) { cmd.add_flag(f.option, flag, f.help); }
  // The option writes into error_ instead of the optional, and finish() copies it over. Each field
  // of this type would share error_ and end up in fault.error, so a second one needs storage of
  // its own.
  void add(CLI::App& cmd, const Field& f, std::optional<std::uint32_t>&) {
    cmd.add_option(f.option, error_, f.help);
  }
  // The value is kept as text in match_ until finish(). The check parses it with exceptions off:
  // bad JSON comes back as a discarded value, and the nonempty string returned makes CLI11 refuse
  // the command line with that reason.
  void add(CLI::App& cmd, const Field& f, json&) {
    cmd.add_option(f.option, match_, f.help)->type_name("JSON")->check([](const std::string& text) {
      return json::parse(text, nullptr, false).is_discarded() ? std::string("not JSON")
                                                              : std::string();
    });
  }
  void add(CLI::App& cmd, const Field& f, std::string& text) {
    auto* option = cmd.add_option(f.option, text, f.help);
    if (!f.values.empty())
      option->check(CLI::IsMember(std::vector<std::string>(f.values.begin(), f.values.end())));
  }
  // Taken for types without an overload of their own. For bool, optional, json and string the
  // non-template functions above match equally well and win.
  template <class T>
  void add(CLI::App& cmd, const Field& f, T& value) {
    cmd.add_option(f.option, value, f.help);
  }

  std::uint32_t error_ = 0;
  std::string match_;
};

// Sends one command to a running simulator and turns the answer into an exit code. A failed
// exchange goes to stderr and gives 1. A reply is printed even when it is a refusal, and gives 0
// only with "ok": true; a missing "ok" counts as failure.
int control(int port, const json& command) {
  std::string error;
  const auto reply = qorv::devsim::controlRequest(static_cast<std::uint16_t>(port), command,
                                                  std::chrono::seconds(3), error);
  if (!reply) {
    std::fprintf(stderr, "qorv-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", reply->dump(2).c_str());
  return reply->value("ok", false) ? 0 : 1;
}

}  // namespace

// Options are bound to local variables, CLI11 fills them, and the parsed subcommand then decides
// what is sent. The variables have to outlive the parse, because the options refer to them.
int main(int argc, char** argv) {
  CLI::App app{
      "Simulated Brivane- and Calmoth-family devices on loopback, for trying the plug-ins\n"
      "without hardware.\n"
      "Without a subcommand it runs the site (the embedded default unless --config)."};
  // No subcommand or exactly one: two in one call are refused, so the subcommands can share port
  // and device below.
  app.require_subcommand(0, 1);

  RunOptions run_options;
  auto addRunOptions = [&](CLI::App* a) {
    a->add_option("--config", run_options.config,
                  "site description (JSON); default: the embedded site");
    // Kept for needs() below, which ties --ports-file to the --free-ports of the same command.
    // Given before run, --free-ports does not satisfy a --ports-file given after it.
    auto* freePorts =
        a->add_flag("--free-ports", run_options.freePorts,
                    "let the system pick every port; with --write-devices or --ports-file "
                    "the ports picked are kept and taken again on the next start");
    a->add_flag("--json", run_options.json, "print the started site as one JSON line");
    a->add_flag("--quiet", run_options.quiet, "do not print the request log");
    a->add_option("--control-port", run_options.controlPort,
                  "TCP port of the control channel (0: any)");
    a->add_option("--discovery-port", run_options.discoveryPort,
                  "UDP port of the discovery responder (0: any)");
    a->add_option("--write-devices", run_options.deviceFile,
                  "write a device file (YAML) of the started site to FILE, and each device's "
                  "password to NAME.pw beside it (mode 0600); regular files of those names are "
                  "replaced by new ones, anything else there (a FIFO, a folder) stops the start")
        ->type_name("FILE");
    a->add_option(
         "--ports-file", run_options.portsFile,
         "with --free-ports: where the ports picked are kept (default with --write-devices: "
         "FILE.ports beside the device file); a port taken meanwhile is replaced by another, "
         "said on stderr")
        ->type_name("FILE")
        ->needs(freePorts);
  };
  addRunOptions(&app);
  auto* runCmd = app.add_subcommand("run", "run the site (the default)");
  addRunOptions(runCmd);

  // This is a different variable from run_options.controlPort. In "--control-port 5000 status" the
  // option belongs to the program and sets the latter, while status still contacts 37030; for a
  // command it has to follow the command's name.
  int port = kDefaultControlPort;
  std::string device;
  auto addTarget = [&](CLI::App* a, bool needsDevice) {
    a->add_option("--control-port", port, "control port of the running simulator")
        ->capture_default_str();
    if (needsDevice) a->add_option("--device", device, "device name")->required();
  };

  auto* alarmCmd = app.add_subcommand("alarm", "make a device raise an alarm");
  addTarget(alarmCmd, true);
  int alarmInput = 0;
  std::string alarmType;
  std::vector<int> channels, outputs;
  std::string message;
  alarmCmd->add_option(
      "--type", alarmType,
      "what happened, by name (or, brivane, the record's type number); per family below. "
      "Absent: brivane input, calmoth the --message kind (alarm input unless given)");
  alarmCmd->add_option(
      "--channel", channels,
      "channel slot set to 1 (0-based, below the device's channel count; repeatable)");
  // The option object is kept because 0 is a valid input number: only count() can tell an explicit
  // 0 from the untouched default.
  auto* inputOption = alarmCmd->add_option(
      "--input", alarmInput, "brivane: the alarm input number the record carries (from 0)");
  alarmCmd->add_option("--output", outputs, "brivane: alarm output set to 1 (from 0; repeatable)");
  alarmCmd->add_option(
      "--message", message,
      "brivane: the record, v30 (the default; 64 channel slots) or legacy (16 slots); "
      "calmoth: the message kind by the --type names or a number. Other numbers reach "
      "the SDK's message callback, but the plug-in passes none of them on");
  alarmCmd->footer(
      "What each --type sends and what the plug-in reports to the host:\n"
      "  brivane  the number in the alarm record (--type NAME or N):\n"
      "             input 0 -> alarm-input    videoLoss 2 -> video-loss\n"
      "             motion 3 -> motion        tampering 6 -> tampering\n"
      "  calmoth  the message kind; its alarms carry no type number, input or outputs:\n"
      "             input (0x2101) -> alarm-input       motion (0x2102) -> motion\n"
      "             videoLoss (0x2103) -> video-loss    tampering (0x2104) -> tampering\n"
      "             diskFull (0x2106) -> disk-full      diskError (0x2107) -> disk-error\n"
      "             recordState (0x2105) -> nothing     report (0x2118) -> nothing; the plug-in\n"
      "                                                 answers it (op report.answer)\n"
      "Refused, with the reason (exit code 1): a type the family lacks, a channel, input or\n"
      "output the device (or the family's alarm record) does not have.");
  auto* faultCmd = app.add_subcommand("fault", "make a device misbehave on an operation");
  addTarget(faultCmd, true);
  qorv::devsim::FaultConfig fault;
  const FaultOptions faultOptions(*faultCmd, fault);

  auto* clearCmd = app.add_subcommand("clear-faults", "remove a device's faults");
  addTarget(clearCmd, true);
  auto* dropCmd = app.add_subcommand("drop", "drop every connection of a device");
  addTarget(dropCmd, true);
  auto* offlineCmd = app.add_subcommand("offline", "take a device off the network");
  addTarget(offlineCmd, true);
  auto* onlineCmd = app.add_subcommand("online", "bring a device back");
  addTarget(onlineCmd, true);
  auto* statusCmd = app.add_subcommand(
      "status", "the running site's devices: ports, online state, sessions, armed faults");
  addTarget(statusCmd, false);
  auto* logCmd = app.add_subcommand("log", "show the last requests the devices received");
  addTarget(logCmd, false);
  std::size_t last = 20;
  std::string logDevice, logOp;
  logCmd->add_option("--last", last, "how many")->capture_default_str();
  logCmd->add_option("--device", logDevice, "only the requests of this device (or relay)");
  logCmd->add_option("--op", logOp, "only this operation; a trailing * matches a prefix (live.*)");
  auto* printCmd =
      app.add_subcommand("print-config", "print the embedded default site description");

  // The macro returns from main on --help and on a bad command line, so the code below sees only
  // options that passed their checks.
  CLI11_PARSE(app, argc, argv);

  if (alarmCmd->parsed()) {
    // The two lists are sent even when empty; type, input and message are sent only when given,
    // which leaves the defaults to the simulator.
    json cmd{{"cmd", "alarm"}, {"device", device}, {"channels", channels}, {"outputs", outputs}};
    // A type given as a whole number goes as one; anything else as the name it is.
    if (!alarmType.empty()) {
      char* end = nullptr;
      const long n = std::strtol(alarmType.c_str(), &end, 10);
      // It is a number only if strtol consumed the whole text: "3" goes as 3, "motion" and "6x" as
      // strings.
      cmd["type"] = (end && *end == '\0') ? json(n) : json(alarmType);
    }
    if (inputOption->count()) cmd["input"] = alarmInput;
    if (!message.empty()) {
      char* end = nullptr;
      // Base 0 accepts hexadecimal, the way the help text writes the kinds: "0x2102" becomes 8450,
      // while "v30" stays a string. A leading 0 means octal, so "010" becomes 8.
      const unsigned long n = std::strtoul(message.c_str(), &end, 0);
      cmd["message"] = (end && *end == '\0') ? json(n) : json(message);
    }
    return control(port, cmd);
  }
  if (faultCmd->parsed()) {
    // This must come before toJson(): until then the error number and the match are still in the
    // option object and would be missing from the command.
    faultOptions.finish(fault);
    return control(port, {{"cmd", "fault"}, {"device", device}, {"fault", fault.toJson()}});
  }
  if (clearCmd->parsed()) return control(port, {{"cmd", "clearFaults"}, {"device", device}});
  if (dropCmd->parsed()) return control(port, {{"cmd", "drop"}, {"device", device}});
  // The offline and online subcommands share one control command and differ only in its boolean.
  if (offlineCmd->parsed())
    return control(port, {{"cmd", "online"}, {"device", device}, {"online", false}});
  if (onlineCmd->parsed())
    return control(port, {{"cmd", "online"}, {"device", device}, {"online", true}});
  if (statusCmd->parsed()) return control(port, {{"cmd", "status"}});
  if (logCmd->parsed()) {
    json cmd{{"cmd", "log"}, {"last", last}};
    if (!logDevice.empty()) cmd["device"] = logDevice;
    if (!logOp.empty()) cmd["op"] = logOp;
    return control(port, cmd);
  }
  if (printCmd->parsed()) {
    // The std::string gives %s the terminated text it needs. No newline is added, so the output is
    // exactly the embedded description and can be saved for --config.
    std::printf("%s", std::string(qorv::devsim::defaultSiteJson()).c_str());
    return 0;
  }
  // Reached for run as well as for no subcommand at all; both fill the same run_options, so runCmd
  // need not be tested.
  return run(run_options);
}
