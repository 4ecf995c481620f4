// ptz: every host PTZ code by a readable name; `ptz cruises` reads the cruise list,
// `ptz list` prints the names.
#include <algorithm>
#include <memory>
#include <thread>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

std::string codeLabel(int code, const PtzActionInfo* action) {
  return "code " + std::to_string(code) + (action ? " (" + std::string(action->name) + ")" : "");
}

std::string unsupportedHint(Family family, const PtzActionInfo* action) {
  if (!action) return "";
  if (family == Family::brivane && !action->brivane) return "; Brivane does not carry it out";
  if (family == Family::calmoth && !action->calmoth) return "; Calmoth does not carry it out";
  return "";
}

}  // namespace

PtzResult runPtz(Session& session, Long login, const PtzRequest& request) {
  const auto& api = session.api();
  const PtzActionInfo* action = request.action;
  const PtzKind kind = action ? action->kind : PtzKind::plain;
  PtzParam param{};
  switch (kind) {
    case PtzKind::movement:
    case PtzKind::plain:
      param.slot1 = request.speed;
      if (!action) {
        param.slot0 = request.cruise;
        param.slot2 = request.dwell;
        param.slot3 = request.stepSpeed;
        param.slot4 = request.point;
      }
      break;
    case PtzKind::preset: param.slot1 = request.preset; break;
    case PtzKind::cruise: param.slot0 = request.cruise; break;
    case PtzKind::cruisePoint:
      param.slot0 = request.cruise;
      param.slot1 = request.preset;
      param.slot2 = request.dwell;
      param.slot3 = request.stepSpeed;
      param.slot4 = request.point;
      break;
    case PtzKind::aux: param.slot0 = request.aux; break;
    case PtzKind::cruiseList: break;
  }

  PtzResult result;
  const auto start = SteadyClock::now();
  auto send = [&](int stopFlag) {
    // The plug-in may write the stop flag itself: set it before every call.
    param.stopFlag = static_cast<std::uint8_t>(stopFlag);
    const bool ok = api.SendPtzCtrl(login, request.channel, request.code, &param, nullptr, 0, false);
    result.calls.push_back({request.code, stopFlag, ok});
    if (!ok) {
      throw callFailed("Qorv_SendPtzCtrl", "returned false for " + codeLabel(request.code, action) +
                                               ", stop flag " + std::to_string(stopFlag) +
                                               unsupportedHint(session.family(), action));
    }
  };
  if (kind == PtzKind::movement && !request.stopFlag) {
    send(0);
    if (request.holdMilliseconds > 0) {
      sleepUntil(SteadyClock::now() + std::chrono::milliseconds(request.holdMilliseconds));
      send(1);  // also after an interrupt: the camera must not keep moving
    }
  } else {
    send(request.stopFlag.value_or(action ? action->stopFlag : 0));
  }
  result.milliseconds = millisecondsSince(start);
  return result;
}

OpenHandle openPtzLiveView(Session& session, Long login, int channel) {
  if (session.family() == Family::calmoth) return {};
  const auto& api = session.api();
  StreamState& state = session.keep<StreamState>();
  int error = 0;
  const Long handle = api.StartRealPlay(login, channel, kStreamSub1, nullptr, &StreamState::onData,
                                        userValueOf(state), &error);
  if (handle <= 0) {
    if (error != 0) throw hostErrorFailure("Qorv_StartRealPlay", error);
    throw callFailed("Qorv_StartRealPlay", "returned " + std::to_string(handle) + ", no error code");
  }
  return OpenHandle(handle, [&api](Long h) { return api.StopRealPlay(h, 0, 0) != 0; });
}

CruiseListResult readCruiseList(Session& session, Long login, int channel) {
  // The plug-in writes only the bytes it fills: a point count it leaves alone marks a
  // cruise the device did not answer for.
  constexpr std::uint8_t kNoAnswer = 0xFF;
  auto routes = std::make_unique<PtzCruiseRoute[]>(kCruiseRouteCount);
  for (int r = 0; r < kCruiseRouteCount; ++r) routes[r].pointCount = kNoAnswer;
  PtzParam param{};
  CruiseListResult result;
  result.callResult =
      session.api().SendPtzCtrl(login, channel, kPtzReadCruiseList, &param, routes.get(), 0, false);
  for (int r = 0; r < kCruiseRouteCount; ++r) {
    CruiseInfo cruise;
    cruise.number = r + 1;
    cruise.answered = routes[r].pointCount != kNoAnswer;
    if (cruise.answered) {
      const int count = std::min<int>(routes[r].pointCount, kCruisePointsPerRoute);
      for (int j = 0; j < count; ++j) {
        const PtzCruisePoint& p = routes[r].points[j];
        cruise.points.push_back({p.index, p.preset, p.speed, p.dwell});
      }
    }
    result.cruises.push_back(std::move(cruise));
  }
  return result;
}

Json cruiseJson(const CruiseInfo& cruise) {
  Json points = Json::array();
  for (const auto& p : cruise.points)
    points.push_back({{"index", p.index}, {"preset", p.preset}, {"speed", p.speed}, {"dwell", p.dwell}});
  return Json{{"number", cruise.number}, {"answered", cruise.answered}, {"points", std::move(points)}};
}

namespace {

struct PtzOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::string action;
  PtzRequest request;
  int stopFlag = -1;
};

void printActionList(Output& out) {
  Table table({{"name"}, {"code", true}, {"stop", true}, {"brivane"}, {"calmoth"}, {"meaning"}});
  Json actions = Json::array();
  for (const PtzActionInfo& a : kPtzActions) {
    table.add({std::string(a.name), std::to_string(a.code), std::to_string(a.stopFlag),
               a.brivane ? "yes" : "-", a.calmoth ? "yes" : "-", std::string(a.meaning)});
    actions.push_back({{"name", a.name}, {"code", a.code}, {"stop_flag", a.stopFlag},
                       {"brivane", a.brivane}, {"calmoth", a.calmoth}, {"meaning", a.meaning}});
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
  out.line((table.rows() > 0 ? table.render() : "") + std::to_string(kCruiseRouteCount) + " cruises read: " + std::to_string(withPoints) +
           " with points, " + std::to_string(kCruiseRouteCount - withPoints - unanswered) +
           " empty, " + std::to_string(unanswered) + " not answered");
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
      throw callFailed("Qorv_SendPtzCtrl", "returned false for code 36 (cruises)" +
                                               unsupportedHint(session.family(), request.action));
    return;
  }
  OpenHandle live = openPtzLiveView(session, login, request.channel);
  const PtzResult result = runPtz(session, login, request);
  Json calls = Json::array();
  for (const PtzCall& call : result.calls) {
    calls.push_back({{"code", call.code}, {"stop_flag", call.stopFlag}, {"result", call.result}});
    out.line("Qorv_SendPtzCtrl " + codeLabel(call.code, request.action) + ", stop flag " +
             std::to_string(call.stopFlag) + ": " + (call.result ? "true" : "false"));
  }
  out.doc()["calls"] = std::move(calls);
  out.doc()["ms"] = result.milliseconds;
}

}  // namespace

void registerPtzCommand(Cli& cli) {
  auto options = std::make_shared<PtzOptions>();
  CLI::App* command = cli.add(cli.app(), "ptz",
                              "PTZ control by readable action names (ptz list), or a raw code",
                              [&cli, options](Output& out) { runPtzCommand(*options, cli, out); });
  command->add_option("action", options->action,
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
  command->add_option("--hold", r.holdMilliseconds,
                      "movements: milliseconds between start and stop (0: start only)")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
  command->add_option("--stop-flag", options->stopFlag,
                      "send one call with this stop flag (0 start, 1 stop)")
      ->check(CLI::Range(0, 255));
}

}  // namespace qorv::host::cli
