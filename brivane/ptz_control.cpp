// PTZ: every command but the cruise-list read drives the live view the host opened on
// the channel, through the SDK live handle stored in the device's LoginRecord.
#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"
#include "brivane_tables.h"

using namespace qorv;
using brivane::PtzCall;
using brivane::StopFlagWrite;

namespace {

// Host speed (slot 1) to BRNetSDK's 1..7.
BRN_DWORD scaleSpeed(std::int32_t hostSpeed) {
  return static_cast<BRN_DWORD>(std::clamp(hostSpeed / 2, 1, 7));
}

BRN_BYTE lowByte(std::int32_t v) { return static_cast<BRN_BYTE>(v & 0xFF); }
BRN_WORD low16(std::int32_t v) { return static_cast<BRN_WORD>(v & 0xFFFF); }

}  // namespace

bool SDKBrivaneConnect::SendPtzCtrl(Long loginHandle, int channel, int code, PtzParam* param,
                                    PtzCruiseRoute* cruises, int, bool) {
  qDebug("PtzCmdCtrl-----------%d", code);
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1 || !param) return false;
  // The device records hold 64 channels; there is no live view to drive beyond them.
  if (channel < 0 || channel >= kLiveSlots) return false;

  std::int32_t liveHandle = kNoLiveHandle;
  {
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it == m_loginMap.end()) return false;
    liveHandle = it->second->steeringHandle(channel);
  }
  int deviceChannel = channel;
  if (!mapChannel(userId, channel, ChannelFallback::Ptz, &deviceChannel)) return false;

  const brivane::PtzRule* rule = brivane::ptzRuleFor(code);
  if (!rule) return false;
  if (rule->call == PtzCall::CruiseList) {
    if (!cruises) return false;
    return readCruiseList(userId, deviceChannel, cruises);
  }
  // Commands reach only the camera of a live view the host has open on this channel.
  if (liveHandle == kNoLiveHandle) return false;

  if (rule->stopFlag == StopFlagWrite::Zero) param->stopFlag = 0;
  if (rule->stopFlag == StopFlagWrite::One) param->stopFlag = 1;
  const BRN_DWORD stop = param->stopFlag;
  const BRN_BYTE cruise = lowByte(param->slot0);
  // Point numbers wrap as bytes; the sum is made unsigned so that it may.
  const BRN_BYTE point =
      static_cast<BRN_BYTE>((static_cast<std::uint32_t>(param->slot4) + 1u) & 0xFFu);

  switch (rule->call) {
    case PtzCall::Speed: {
      BRN_DWORD command = rule->command;
      if (code == kPtzAuxOn || code == kPtzAuxOff)
        command = param->slot0 == 1 ? brivane::kAuxWiper : brivane::kAuxLight;
      const bool ok =
          BRN_PTZControlWithSpeed(liveHandle, command, stop, scaleSpeed(param->slot1)) != 0;
      if (!ok) {
        const BRN_DWORD lastError = BRN_GetLastError();
        qDebug() << "lError" << lastError;
      }
      return ok;
    }
    case PtzCall::Preset:
      return BRN_PTZPreset(liveHandle, rule->command, static_cast<BRN_DWORD>(param->slot1)) != 0;
    case PtzCall::CruiseRun:
      return BRN_PTZCruise(liveHandle, stop == 0 ? 37 : 38, cruise, 0, 0) != 0;
    case PtzCall::CruiseAdd: {
      if (!BRN_PTZCruise(liveHandle, 30, cruise, point, low16(param->slot1))) return false;
      // The speed goes out whatever the dwell's answer; the point is set only if both took.
      const bool dwell = BRN_PTZCruise(liveHandle, 31, cruise, point, low16(param->slot2)) != 0;
      const bool speed = BRN_PTZCruise(liveHandle, 32, cruise, point, low16(param->slot3)) != 0;
      return dwell && speed;
    }
    case PtzCall::CruiseRemove:
      return BRN_PTZCruise(liveHandle, 33, cruise, point, low16(param->slot1)) != 0;
    case PtzCall::Track:
      // A stop flag of exactly 1 on "run track" stops it: the stop of an upward tilt ends a
      // running track.
      if (rule->command == 36 && stop == 1) return BRN_PTZControl(liveHandle, 21, 1) != 0;
      return BRN_PTZTrack(liveHandle, rule->command) != 0;
    case PtzCall::None:
    case PtzCall::CruiseList: break;
  }
  return false;
}

bool SDKBrivaneConnect::readCruiseList(std::int32_t userId, int deviceChannel,
                                       PtzCruiseRoute* cruises) {
  // The list is whole only when every cruise was read; the ones read are written anyway.
  bool all = true;
  for (int r = 1; r <= kCruiseRouteCount; ++r) {
    BRN_CRUISE_RET result;
    std::memset(&result, 0, sizeof(result));
    if (!BRN_GetPTZCruise(userId, deviceChannel, r, &result)) {
      all = false;
      continue;
    }
    PtzCruiseRoute& route = cruises[r - 1];
    int j = 0;
    for (; j < kCruisePointsPerRoute && result.points[j].preset != 0; ++j) {
      route.cruiseNumber = static_cast<std::uint8_t>(r);
      PtzCruisePoint& point = route.points[j];
      point.index = static_cast<std::uint8_t>(j);
      point.preset = result.points[j].preset;
      point.speed = result.points[j].speed;
      point.dwell = result.points[j].dwell;
    }
    route.pointCount = static_cast<std::uint8_t>(j);
  }
  return all;
}
