// ptz: every host PTZ code by a readable name; `ptz cruises` reads the cruise list,
// `ptz list` prints the names.
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

struct PtzOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::string action;
  PtzRequest request;
  // -1 means the option was not given. The option's range check admits 0 to 255, so it cannot be
  // typed by hand.
  int stopFlag = -1;
};

void printActionList(Output& out) {
  Table table({{"name"}, {"code", true}, {"stop", true}, {"brivane"}, {"calmoth"}, {"meaning"}});
  Json actions = Json::array();
  for (const PtzActionInfo& a : kPtzActions) {
    table.add({std::string(a.name), std::to_string(a.code), std::to_string(a.stopFlag),
               a.brivane ? "yes" : "-", a.calmoth ? "yes" : "-", std::string(a.meaning)});
    actions.push_back({{"name", a.name},
                       {"code", a.code},
                       {"stop_flag", a.stopFlag},
                       {"brivane", a.brivane},
                       {"calmoth", a.calmoth},
                       {"meaning", a.meaning}});
  }
  out.line(table.render() +
           "Movements start, run for --hold ms and stop; --stop-flag sends one call only.\n"
           "Any other number is sent as a raw code.");
  out.doc()["actions"] = std::move(actions);
}

void printCruises(const CruiseListResult& list, Output& out) {
  Table table({{"cruise", true}, {"points", true}, {"presets (speed/dwell)"}});
  int withPoints = 0, unanswered = 0;
  Json cruises = Json::array();
  for (const CruiseInfo& cruise : list.cruises) {
    cruises.push_back(cruiseJson(cruise));
    if (!cruise.answered) {
      ++unanswered;
      continue;
    }
    if (cruise.points.empty()) continue;
    ++withPoints;
    std::string presets;
    for (const auto& p : cruise.points) {
      if (!presets.empty()) presets += ", ";
      presets += std::to_string(p.preset) + " (" + std::to_string(p.speed) + "/" +
                 std::to_string(p.dwell) + ")";
    }
    table.add({std::to_string(cruise.number), std::to_string(cruise.points.size()), presets});
  }
  out.line((table.rows() > 0 ? table.render() : "") + std::to_string(kCruiseRouteCount) +
           " cruises read: " + std::to_string(withPoints) + " with points, " +
           std::to_string(kCruiseRouteCount - withPoints - unanswered) + " empty, " +
           std::to_string(unanswered) + " not answered");
  out.doc()["result"] = list.callResult;
  out.doc()["cruises"] = std::move(cruises);
}

void runPtzCommand(PtzOptions& options, const Cli& cli, Output& out) {
  if (options.action == "list") {
    printActionList(out);
    return;
  }
  PtzRequest request = options.request;
  request.action = findPtzAction(options.action);
  if (request.action) {
    request.code = request.action->code;
  } else if (auto number = parseInteger(options.action);
             number && *number >= INT32_MIN && *number <= INT32_MAX) {
    request.code = static_cast<int>(*number);
    request.action = findPtzActionByCode(request.code);
  } else {
    throw usageError("unknown PTZ action '" + options.action + "' (see: qorv-host ptz list)");
  }
  if (options.stopFlag >= 0) request.stopFlag = options.stopFlag;
  checkPlugin(options.plugin);
  checkConnection(options.connection);

  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  checkChannel(info, request.channel);
  out.doc()["plugin"] = session.path();
  out.doc()["channel"] = request.channel;
  out.doc()["code"] = request.code;
  out.doc()["action"] = request.action ? Json(request.action->name) : Json(nullptr);

  if (request.code == kPtzReadCruiseList) {
    const CruiseListResult list = readCruiseList(session, login, request.channel);
    printCruises(list, out);
    if (!list.callResult)
      throw callFailed("Qorv_SendPtzCtrl",
                       "returned false for code 36 (cruises)" +
                           ptzUnsupportedHint(session.family(), request.action));
    return;
  }
  OpenHandle live = openPtzLiveView(session, login, request.channel);
  const PtzResult result = runPtz(session, login, request);
  Json calls = Json::array();
  for (const PtzCall& call : result.calls) {
    calls.push_back({{"code", call.code}, {"stop_flag", call.stopFlag}, {"result", call.result}});
    out.line("Qorv_SendPtzCtrl " + ptzCodeLabel(call.code, request.action) + ", stop flag " +
             std::to_string(call.stopFlag) + ": " + (call.result ? "true" : "false"));
  }
  out.doc()["calls"] = std::move(calls);
  out.doc()["ms"] = result.milliseconds;
}

}  // namespace

void registerPtzCommand(Cli& cli) {
  auto options = std::make_shared<PtzOptions>();
  CLI::App* command =
      cli.add(cli.app(), "ptz", "PTZ control by readable action names (ptz list), or a raw code",
              [&cli, options](Output& out) { runPtzCommand(*options, cli, out); });
  command
      ->add_option("action", options->action,
                   "an action name (pan-left, goto-preset, cruises, ...), list, or a code")
      ->required();
  cli.addDeviceOptions(*command, options->plugin, options->connection, false);
  PtzRequest& r = options->request;
  command->add_option("-c,--channel", r.channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--speed", r.speed, "speed on the host scale")->capture_default_str();
  command->add_option("--preset", r.preset, "preset number")->capture_default_str();
  command->add_option("--cruise", r.cruise, "cruise number")->capture_default_str();
  command->add_option("--point", r.point, "0-based position of the point in the cruise")
      ->capture_default_str();
  command->add_option("--dwell", r.dwell, "dwell time at the preset (cruise points)")
      ->capture_default_str();
  command->add_option("--step-speed", r.stepSpeed, "speed of the cruise step (cruise points)")
      ->capture_default_str();
  command->add_option("--aux", r.aux, "auxiliary device: 1 wiper, other values light")
      ->capture_default_str();
  command
      ->add_option("--hold", r.holdMilliseconds,
                   "movements: milliseconds between start and stop (0: start only)")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
  command
      ->add_option("--stop-flag", options->stopFlag,
                   "send one call with this stop flag (0 start, 1 stop)")
      ->check(CLI::Range(0, 255));
}

}  // namespace qorv::host::cli
