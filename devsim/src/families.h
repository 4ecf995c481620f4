// Device families: the numbering a device of each family answers in. The device model
// is the same for every family; only these codes and tables differ. A new family is one
// more row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qorv_wire/messages.h"

namespace qorv::devsim {

struct NamedCode {
  std::string_view name;
  std::uint32_t code;
};

// What a PTZ command of the family's own numbering (wire op ptz.command) does.
enum class PtzRole : std::uint8_t {
  move,           // movement `action`, speed value 2, the stop byte starts (0) or stops it
  preset,         // preset operation `op` on preset value 2
  cruiseRunStop,  // cruise value 1: value 3 kCruiseRun runs it, kCruiseStop stops it
  cruiseAdd,      // cruise value 1 gets preset value 2 with dwell value 3 as its next point
  cruiseRemove,   // cruise value 1 loses its points of preset value 2
  track,          // track operation `op`
  accept,         // known, changes nothing the simulator models
};
struct PtzCommandRow {
  std::int32_t command;
  PtzRole role;
  std::uint8_t op;    // wire::PtzAction, wire::PresetOp or wire::TrackOp by role
  std::uint8_t stop;  // role move: forced stop byte (autopan start/stop); 0xFF = the request's
};
inline constexpr std::uint8_t kStopFromRequest = 0xFF;

// The type text a device reports in discovery, by its type code.
struct TypeText {
  std::uint32_t typeCode;
  std::string_view text;
};

struct FamilyTraits {
  std::string_view name;
  // Error numbers of refusals the device decides on itself.
  std::uint32_t wrongPassword;
  std::uint32_t noSuchUser;
  std::uint32_t userLocked;
  std::uint32_t busy;         // too many sessions, talk already in use
  std::uint32_t badArgument;  // unknown channel, file, stream, malformed request
  std::uint32_t notLoggedIn;
  std::uint32_t anyRecordType;        // search type that matches every record type
  std::uint32_t defaultAlarmMessage;  // message kind of an alarm that names none
  std::span<const NamedCode> recordTypes;
  std::span<const NamedCode> alarmMessages;
  // The alarms a device of the family raises, by name. With `alarmTypeIsMessage` the name
  // picks the message kind (the device's alarms carry no type number); without it, it is
  // the type number the alarm record carries.
  std::span<const NamedCode> alarmTypes;
  bool alarmTypeIsMessage;
  std::uint16_t firstChannel;  // number of the first analog channel unless configured
  std::uint32_t sizeUnit;      // recordings are padded to a multiple of this many bytes
  std::span<const PtzCommandRow> ptzCommands;  // empty: ptz.command is refused
  bool settingsBlocks;  // the device keeps fixed-layout setting blocks (settings_blocks.h)
  std::span<const TypeText> typeTexts;
  std::string_view otherTypeText;  // type text of any code the table does not list
};

inline constexpr NamedCode kBrivaneRecordTypes[] = {
    {"timed", 0}, {"motion", 1}, {"alarm", 2}, {"motionAlarm", 3}, {"manual", 6},
};
inline constexpr NamedCode kBrivaneAlarmMessages[] = {
    {"legacy", 0x1100},
    {"v30", 0x4000},
};
// The type numbers of a Brivane alarm record that the plug-in reports as these alarms.
inline constexpr NamedCode kBrivaneAlarmTypes[] = {
    {"input", 0},
    {"videoLoss", 2},
    {"motion", 3},
    {"tampering", 6},
};

// Calmoth: record kind 4 marks files kept in the device's native format.
inline constexpr NamedCode kCalmothRecordTypes[] = {
    {"timed", 0}, {"motion", 1}, {"alarm", 2}, {"manual", 3}, {"native", 4},
};
inline constexpr NamedCode kCalmothAlarmMessages[] =
    {
        {"alarmInput", 0x2101},  {"input", 0x2101},  // "input" as the alarm types call it
        {"motion", 0x2102},      {"videoLoss", 0x2103}, {"tampering", 0x2104},
        {"recordState", 0x2105}, {"diskFull", 0x2106},  {"diskError", 0x2107},
        {"report", 8472},  // the device asks the client for a report (answered by report.answer)
};
// A Calmoth device says what happened by the message kind alone; the plug-in reports the
// first six as alarms and passes recordState and report to no one.
inline constexpr NamedCode kCalmothAlarmTypes[] = {
    {"input", 0x2101},    {"motion", 0x2102},    {"videoLoss", 0x2103},   {"tampering", 0x2104},
    {"diskFull", 0x2106}, {"diskError", 0x2107}, {"recordState", 0x2105}, {"report", 8472},
};
inline constexpr TypeText kCalmothTypeTexts[] = {
    {3, "NVS"},  {21, "NVS"}, {22, "NVS"},   {23, "NVS"}, {24, "NVS"},
    {26, "NVS"}, {20, "IPC"}, {28, "HVR-1"}, {31, "NVR"},
};
inline constexpr std::int32_t kCruiseRun = 76;
inline constexpr std::int32_t kCruiseStop = 96;

using wire::PtzAction;
constexpr std::uint8_t act(PtzAction a) { return static_cast<std::uint8_t>(a); }
inline constexpr PtzCommandRow kCalmothPtzCommands[] = {
    {0, PtzRole::move, act(PtzAction::tiltUp), kStopFromRequest},
    {1, PtzRole::move, act(PtzAction::tiltDown), kStopFromRequest},
    {2, PtzRole::move, act(PtzAction::panLeft), kStopFromRequest},
    {3, PtzRole::move, act(PtzAction::panRight), kStopFromRequest},
    {4, PtzRole::move, act(PtzAction::zoomIn), kStopFromRequest},
    {5, PtzRole::move, act(PtzAction::zoomOut), kStopFromRequest},
    {6, PtzRole::move, act(PtzAction::focusNear), kStopFromRequest},
    {7, PtzRole::move, act(PtzAction::focusFar), kStopFromRequest},
    {8, PtzRole::move, act(PtzAction::irisOpen), kStopFromRequest},
    {9, PtzRole::move, act(PtzAction::irisClose), kStopFromRequest},
    {10, PtzRole::preset, static_cast<std::uint8_t>(wire::PresetOp::go), 0},
    {11, PtzRole::preset, static_cast<std::uint8_t>(wire::PresetOp::set), 0},
    {12, PtzRole::preset, static_cast<std::uint8_t>(wire::PresetOp::clear), 0},
    {13, PtzRole::cruiseRunStop, 0, 0},
    {14, PtzRole::accept, 0, 0},
    {32, PtzRole::move, act(PtzAction::upLeft), kStopFromRequest},
    {33, PtzRole::move, act(PtzAction::upRight), kStopFromRequest},
    {34, PtzRole::move, act(PtzAction::downLeft), kStopFromRequest},
    {35, PtzRole::move, act(PtzAction::downRight), kStopFromRequest},
    {36, PtzRole::cruiseAdd, 0, 0},
    {37, PtzRole::cruiseRemove, 0, 0},
    {38, PtzRole::accept, 0, 0},
    {39, PtzRole::move, act(PtzAction::autoPan), 0},
    {40, PtzRole::move, act(PtzAction::autoPan), 1},
    {41, PtzRole::accept, 0, 0},
    {42, PtzRole::accept, 0, 0},
    {43, PtzRole::accept, 0, 0},
    {44, PtzRole::accept, 0, 0},
    {45, PtzRole::track, static_cast<std::uint8_t>(wire::TrackOp::startRecord), 0},
    {46, PtzRole::track, static_cast<std::uint8_t>(wire::TrackOp::stopRecord), 0},
    {47, PtzRole::track, static_cast<std::uint8_t>(wire::TrackOp::run), 0},
    {48, PtzRole::track, static_cast<std::uint8_t>(wire::TrackOp::stop), 0},
};

inline constexpr FamilyTraits kFamilies[] = {
    {"brivane",
     1,
     47,
     153,
     24,
     17,
     17,
     255,
     0x4000,
     kBrivaneRecordTypes,
     kBrivaneAlarmMessages,
     kBrivaneAlarmTypes,
     false,
     1,
     1,
     {},
     false,
     {},
     ""},
    {"calmoth", 1, 2, 5, 7, 12, 13, 255, 0x2101, kCalmothRecordTypes, kCalmothAlarmMessages,
     kCalmothAlarmTypes, true, 0, 1024, kCalmothPtzCommands, true, kCalmothTypeTexts, "DVR"},
};

inline const FamilyTraits* findFamily(std::string_view name) {
  for (const auto& f : kFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

inline std::optional<std::uint32_t> codeByName(std::span<const NamedCode> table,
                                               std::string_view name) {
  for (const auto& c : table)
    if (c.name == name) return c.code;
  return std::nullopt;
}

inline const PtzCommandRow* findPtzCommand(const FamilyTraits& family, std::int32_t command) {
  for (const auto& row : family.ptzCommands)
    if (row.command == command) return &row;
  return nullptr;
}

}  // namespace qorv::devsim
