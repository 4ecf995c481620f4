// Calmoth's translation tables between host codes and cmnetsdk's, and the small pure
// functions that read them. Every translation the adapter makes goes through here.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "cmnetsdk.h"
#include "qorv/plugin_interface.h"

namespace calmoth {

template <class K, class V, std::size_t N>
constexpr std::optional<V> find(const std::pair<K, V> (&table)[N], K key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

template <class K, class V, std::size_t N>
constexpr V lookup(const std::pair<K, V> (&table)[N], K key, V otherwise) {
  return find(table, key).value_or(otherwise);
}

// ---- login --------------------------------------------------------------------------------

// Device type code (byte 51 of the login record) -> device class; others: recorder (1).
inline constexpr std::pair<int, int> kDeviceClasses[] = {
    {3, qorv::kClassNvs},  {21, qorv::kClassNvs}, {22, qorv::kClassNvs},
    {23, qorv::kClassNvs}, {24, qorv::kClassNvs}, {26, qorv::kClassNvs},
    {20, qorv::kClassIpc}, {28, qorv::kClassHvr}, {31, qorv::kClassNvr},
};

constexpr int deviceClassFromType(int typeCode) {
  return lookup(kDeviceClasses, typeCode, static_cast<int>(qorv::kClassDvr));
}

// cmnetsdk login error -> host error code; any other error passes unchanged.
inline constexpr std::pair<int, int> kLoginErrors[] = {
    {cmn::kErrPassword, qorv::kErrWrongPassword},
    {cmn::kErrNoUser, qorv::kErrNoSuchUser},
    {cmn::kErrTimeout, qorv::kErrTimeout},
    {cmn::kErrLoggedIn, qorv::kErrAlreadyLoggedIn},
    {cmn::kErrLocked, qorv::kErrUserLocked},
    {cmn::kErrBlocked, qorv::kErrUserBlocked},
    {cmn::kErrBusy, qorv::kErrBusy},
    {cmn::kErrOther, 0},
    {cmn::kErrUnreachable, qorv::kErrUnreachable},
};

constexpr int translateLoginError(int sdkError) { return lookup(kLoginErrors, sdkError, sdkError); }

// Devices of these classes report their channel count again as the audio channel count.
constexpr bool audioFollowsChannels(int deviceClass) {
  return deviceClass == qorv::kClassNvs || deviceClass == qorv::kClassNvr;
}

// ---- device messages ----------------------------------------------------------------------

// Device message -> host alarm code. Every other message (0x2105 included) is not passed on.
inline constexpr std::pair<std::int32_t, int> kAlarmCommands[] = {
    {cmn::kMsgAlarmInput, qorv::kAlarmInput},    {cmn::kMsgMotion, qorv::kAlarmMotion},
    {cmn::kMsgVideoLoss, qorv::kAlarmVideoLoss}, {cmn::kMsgTampering, qorv::kAlarmTampering},
    {cmn::kMsgDiskFull, qorv::kAlarmDiskFull},   {cmn::kMsgDiskError, qorv::kAlarmDiskError},
};

constexpr std::optional<int> alarmCodeFor(std::int32_t command) {
  return find(kAlarmCommands, command);
}

// ---- live view ----------------------------------------------------------------------------

// Host stream type -> cmnetsdk stream kind, on the host's channel.
inline constexpr std::pair<int, std::uint32_t> kStreamKinds[] = {
    {qorv::kStreamMain, cmn::kStreamMain},   {qorv::kStreamMainAlt, cmn::kStreamSub1},
    {qorv::kStreamSub1, cmn::kStreamSub2},   {qorv::kStreamSub2, cmn::kStreamSub3},
    {qorv::kStreamSub3, cmn::kStreamMobile},
};

struct LiveStream {
  std::uint32_t kind;
  int channel;
};

// A stream type outside the table goes to cmnetsdk unchanged, on the channel before the
// one asked for.
constexpr LiveStream liveStreamFor(int streamType, int channel) {
  if (auto kind = find(kStreamKinds, streamType)) return {*kind, channel};
  return {static_cast<std::uint32_t>(streamType), channel - 1};
}

// Third argument of the key-frame request: 0 main stream (types 0 and 1), 1 sub stream.
constexpr std::uint32_t keyFrameSelector(int streamType) {
  return (streamType == qorv::kStreamMain || streamType == qorv::kStreamMainAlt) ? 0u : 1u;
}

// ---- PTZ ----------------------------------------------------------------------------------

// Host code -> cmnetsdk command. A relative row sends host + value, an absolute row the
// value itself. Codes in no row are unsupported.
struct PtzCodeRow {
  int first;
  int last;
  int value;
  bool relative;
};
inline constexpr PtzCodeRow kPtzCodes[] = {
    {0, 9, 0, true},      // movements, lenses: the same number
    {10, 10, -1, false},  // no action assigned: command -1
    {11, 15, -1, true},   // presets, cruise run/stop, code 15: one less
    {32, 35, 0, true},    // diagonals: the same number
    {36, 36, -1, false},  // cruise list: command -1
    {37, 49, -1, true},   // cruise editing, auto pan, codes 42..45, tracks: one less
};

constexpr std::optional<int> ptzCommandFor(int hostCode) {
  for (const auto& row : kPtzCodes) {
    if (hostCode >= row.first && hostCode <= row.last)
      return row.relative ? hostCode + row.value : row.value;
  }
  return std::nullopt;
}

// How a cmnetsdk command changes the values read from PtzParam before sending.
enum class PtzValues : std::uint8_t {
  AsRead,
  HalfSpeed,      // value 2 = value 2 / 2 + 1
  HalfSpeedBoth,  // the same, and value 1 = the new value 2
  CruiseTour,     // stop flag set: value 3 = 96, stop 0; else value 3 = 76
};
struct PtzValueRow {
  int first;
  int last;
  PtzValues change;
};
inline constexpr PtzValueRow kPtzValueChanges[] = {
    {0, 9, PtzValues::HalfSpeed},
    {32, 35, PtzValues::HalfSpeedBoth},
    {13, 13, PtzValues::CruiseTour},
};
inline constexpr int kCruiseTourStop = 96;
inline constexpr int kCruiseTourRun = 76;

// cmnetsdk commands sent twice in a row with identical values: preset set and delete,
// cruise point add and remove, and command 38.
inline constexpr int kPtzSentTwice[] = {11, 12, 36, 37, 38};

struct PtzSend {
  int command;
  std::int32_t value1;
  std::int32_t value2;
  std::int32_t value3;
  std::uint8_t stop;
  int times;  // how often the command goes out
};

constexpr std::optional<PtzSend> translatePtz(int hostCode, const qorv::PtzParam& param) {
  const auto command = ptzCommandFor(hostCode);
  if (!command) return std::nullopt;
  PtzSend send{*command, param.slot0, param.slot1, param.slot2, param.stopFlag, 1};
  PtzValues change = PtzValues::AsRead;
  for (const auto& row : kPtzValueChanges) {
    if (send.command >= row.first && send.command <= row.last) change = row.change;
  }
  switch (change) {
    case PtzValues::AsRead: break;
    case PtzValues::HalfSpeed: send.value2 = send.value2 / 2 + 1; break;
    case PtzValues::HalfSpeedBoth:
      send.value2 = send.value2 / 2 + 1;
      send.value1 = send.value2;
      break;
    case PtzValues::CruiseTour:
      if (send.stop != 0) {
        send.value3 = kCruiseTourStop;
        send.stop = 0;
      } else {
        send.value3 = kCruiseTourRun;
      }
      break;
  }
  for (int twice : kPtzSentTwice) {
    if (send.command == twice) send.times = 2;
  }
  return send;
}

// ---- record search ------------------------------------------------------------------------

// Device record kind of a found file -> host record type and flag (flag 1: the file is
// downloaded by cmnetsdk's own download). Other kinds: type 0, flag 0.
struct RecordKind {
  std::uint8_t recordType;
  std::uint8_t flag;
};
inline constexpr std::pair<std::uint8_t, RecordKind> kRecordKinds[] = {
    {0, {3, 0}}, {1, {1, 0}}, {2, {2, 0}}, {3, {4, 0}}, {4, {0, 1}},
};

constexpr RecordKind recordKindFor(std::uint8_t deviceKind) {
  return lookup(kRecordKinds, deviceKind, RecordKind{0, 0});
}

// ---- I/O and discovery --------------------------------------------------------------------

// Host I/O selector -> cmnetsdk I/O kind; other selectors are refused.
inline constexpr std::pair<int, std::uint32_t> kIoKinds[] = {
    {qorv::kIoSelector0, cmn::kIoAlarmOutput},
    {qorv::kIoSelector1, cmn::kIoAlarmInput},
    {qorv::kIoSelector2, cmn::kIoRelay},
    {qorv::kIoSelector3, cmn::kIoLight},
};

constexpr std::optional<std::uint32_t> ioKindFor(int selector) { return find(kIoKinds, selector); }

// Discovered device type text -> device class: case-sensitive substring tests, first hit.
inline constexpr std::pair<const char*, int> kDeviceTypeTexts[] = {
    {"IP", qorv::kClassIpc},  {"MIX", qorv::kClassHvr}, {"HVR", qorv::kClassHvr},
    {"NVS", qorv::kClassNvr}, {"NVR", qorv::kClassNvr},
};

inline int classifyDeviceType(const char* typeText) {
  if (!typeText) return qorv::kClassDvr;
  for (const auto& [text, deviceClass] : kDeviceTypeTexts) {
    if (std::strstr(typeText, text)) return deviceClass;
  }
  return qorv::kClassDvr;
}

}  // namespace calmoth
