// Brivane's translation tables between host codes and BRNetSDK's.
#pragma once

#include <cstdint>
#include <utility>

#include "qorv/plugin_interface.h"

namespace brivane {

template <class K, class V, std::size_t N>
constexpr V lookup(const std::pair<K, V> (&table)[N], K key, V otherwise) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return otherwise;
}

// BRNetSDK error -> host error code (others pass unchanged).
inline constexpr std::pair<std::uint32_t, int> kLoginErrors[] = {
    {1, qorv::kErrWrongPassword}, {7, qorv::kErrUnreachable}, {10, qorv::kErrTimeout},
    {24, qorv::kErrBusy},         {47, qorv::kErrNoSuchUser}, {153, qorv::kErrUserLocked},
};

inline int translateLoginError(std::uint32_t sdkError) {
  return lookup(kLoginErrors, sdkError, static_cast<int>(sdkError));
}

// Device type code -> device class.
struct TypeRange {
  std::uint32_t first, last;
  std::int32_t deviceClass;
};
inline constexpr TypeRange kDeviceClasses[] = {
    {20, 20, qorv::kClassNvr},     {27, 29, qorv::kClassNvr}, {701, 704, qorv::kClassNvr},
    {2201, 2206, qorv::kClassNvr}, {30, 69, qorv::kClassIpc},
};

inline std::int32_t deviceClassOf(std::uint32_t type) {
  for (const auto& r : kDeviceClasses) {
    if (type >= r.first && type <= r.last) return r.deviceClass;
  }
  return qorv::kClassDvr;
}

// BRNetSDK alarm type -> host alarm code (others: alarm input).
inline constexpr std::pair<std::int32_t, int> kAlarmTypes[] = {
    {0, qorv::kAlarmInput},
    {2, qorv::kAlarmVideoLoss},
    {3, qorv::kAlarmMotion},
    {6, qorv::kAlarmTampering},
};

// Search condition type -> BRNetSDK file type (others: 255, every type).
inline constexpr std::pair<std::int32_t, std::uint32_t> kSearchTypes[] = {
    {0, 255}, {1, 3}, {2, 1}, {3, 0}, {4, 6},
};
// BRNetSDK file type of a found file -> entry record type (others: 255).
inline constexpr std::pair<std::uint8_t, std::uint8_t> kResultTypes[] = {
    {0, 0},
    {1, 2},
    {3, 1},
    {6, 3},
};

// How a host PTZ code is carried out.
enum class PtzCall : std::uint8_t {
  None,          // unsupported: false, nothing sent
  Speed,         // BRN_PTZControlWithSpeed
  Preset,        // BRN_PTZPreset with slot 1
  CruiseRun,     // BRN_PTZCruise 37 (run) or 38 (stop) by the stop flag
  CruiseAdd,     // BRN_PTZCruise 30, 31, 32
  CruiseRemove,  // BRN_PTZCruise 33
  Track,         // BRN_PTZTrack, or the track stop form
  CruiseList,    // BRN_GetPTZCruise for cruises 1..32
};

// What the translation writes into the host's stop flag first.
enum class StopFlagWrite : std::uint8_t { Keep, Zero, One };

struct PtzRule {
  int hostCode;
  PtzCall call;
  std::uint32_t command;  // BRNetSDK command; for aux codes the light's, wiper is kAuxWiper
  StopFlagWrite stopFlag;
};

inline constexpr std::uint32_t kAuxLight = 2;
inline constexpr std::uint32_t kAuxWiper = 3;

inline constexpr PtzRule kPtzRules[] = {
    {qorv::kPtzTiltUp, PtzCall::Speed, 21, StopFlagWrite::Keep},
    {qorv::kPtzTiltDown, PtzCall::Speed, 22, StopFlagWrite::Keep},
    {qorv::kPtzPanLeft, PtzCall::Speed, 23, StopFlagWrite::Keep},
    {qorv::kPtzPanRight, PtzCall::Speed, 24, StopFlagWrite::Keep},
    {qorv::kPtzZoomIn, PtzCall::Speed, 11, StopFlagWrite::Keep},
    {qorv::kPtzZoomOut, PtzCall::Speed, 12, StopFlagWrite::Keep},
    {qorv::kPtzFocusNear, PtzCall::Speed, 13, StopFlagWrite::Keep},
    {qorv::kPtzFocusFar, PtzCall::Speed, 14, StopFlagWrite::Keep},
    {qorv::kPtzIrisOpen, PtzCall::Speed, 15, StopFlagWrite::Keep},
    {qorv::kPtzIrisClose, PtzCall::Speed, 16, StopFlagWrite::Keep},
    {qorv::kPtzGotoPreset, PtzCall::Preset, 39, StopFlagWrite::Keep},
    {qorv::kPtzSetPreset, PtzCall::Preset, 8, StopFlagWrite::Keep},
    {qorv::kPtzDeletePreset, PtzCall::Preset, 9, StopFlagWrite::Keep},
    {qorv::kPtzCruise, PtzCall::CruiseRun, 37, StopFlagWrite::Keep},
    {qorv::kPtzUpLeft, PtzCall::Speed, 25, StopFlagWrite::Keep},
    {qorv::kPtzUpRight, PtzCall::Speed, 26, StopFlagWrite::Keep},
    {qorv::kPtzDownLeft, PtzCall::Speed, 27, StopFlagWrite::Keep},
    {qorv::kPtzDownRight, PtzCall::Speed, 28, StopFlagWrite::Keep},
    {qorv::kPtzReadCruiseList, PtzCall::CruiseList, 0, StopFlagWrite::Keep},
    {qorv::kPtzAddCruisePoint, PtzCall::CruiseAdd, 30, StopFlagWrite::Keep},
    {qorv::kPtzRemoveCruisePoint, PtzCall::CruiseRemove, 33, StopFlagWrite::Keep},
    {qorv::kPtzAutoPanStart, PtzCall::Speed, 29, StopFlagWrite::Zero},
    {qorv::kPtzAutoPanStop, PtzCall::Speed, 29, StopFlagWrite::One},
    {qorv::kPtzTrackRecordStart, PtzCall::Track, 34, StopFlagWrite::Keep},
    {qorv::kPtzTrackRecordStop, PtzCall::Track, 35, StopFlagWrite::Keep},
    {qorv::kPtzTrackRun, PtzCall::Track, 36, StopFlagWrite::Keep},
    {qorv::kPtzTrackStop, PtzCall::Track, 36, StopFlagWrite::One},
    {qorv::kPtzAuxOn, PtzCall::Speed, kAuxLight, StopFlagWrite::Zero},
    {qorv::kPtzAuxOff, PtzCall::Speed, kAuxLight, StopFlagWrite::One},
};

inline const PtzRule* ptzRuleFor(int hostCode) {
  for (const auto& rule : kPtzRules) {
    if (rule.hostCode == hostCode) return &rule;
  }
  return nullptr;
}

}  // namespace brivane
