// PTZ commands (a movement: start, hold, stop) and the cruise list.
#include <algorithm>
#include <thread>

#include "codes.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

std::string ptzCodeLabel(int code, const PtzActionInfo* action) {
  return "code " + std::to_string(code) + (action ? " (" + std::string(action->name) + ")" : "");
}

std::string ptzUnsupportedHint(Family family, const PtzActionInfo* action) {
  if (!action) return "";
  if (family == Family::brivane && !action->brivane) return "; Brivane does not carry it out";
  if (family == Family::calmoth && !action->calmoth) return "; Calmoth does not carry it out";
  return "";
}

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
    const bool ok =
        api.SendPtzCtrl(login, request.channel, request.code, &param, nullptr, 0, false);
    result.calls.push_back({request.code, stopFlag, ok});
    if (!ok) {
      throw callFailed("Qorv_SendPtzCtrl",
                       "returned false for " + ptzCodeLabel(request.code, action) + ", stop flag " +
                           std::to_string(stopFlag) + ptzUnsupportedHint(session.family(), action));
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
    throw callFailed("Qorv_StartRealPlay",
                     "returned " + std::to_string(handle) + ", no error code");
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
    points.push_back(
        {{"index", p.index}, {"preset", p.preset}, {"speed", p.speed}, {"dwell", p.dwell}});
  return Json{
      {"number", cruise.number}, {"answered", cruise.answered}, {"points", std::move(points)}};
}

}  // namespace qorv::host::cli
