// The codes of the plug-in interface in words: host error codes, alarm codes, device
// classes, stream types, PTZ actions, configuration commands and I/O selectors. Each is
// a constexpr table; lookups go by code or by the readable name the command line uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv/plugin_interface.h"

namespace qorv::host::cli {

// ---- Host error codes (the int* error of Qorv_LoginDevice and Qorv_StartRealPlay) ---------

struct HostErrorInfo {
  int code;
  std::string_view meaning;
  // The device refused the user or password: trying the same again cannot succeed, and
  // each try counts towards the device's lock-out.
  bool credentials = false;
};

inline constexpr HostErrorInfo kHostErrors[] = {
    {kErrWrongPassword, "wrong password", true},
    {kErrNoSuchUser, "no such user", true},
    {kErrUserLocked, "user locked", true},
    {kErrUserBlocked, "user on the device's block list", true},
    {kErrAlreadyLoggedIn, "user already logged in"},
    {kErrUnreachable, "device cannot be reached (or the P2P proxy failed)"},
    {kErrTimeout, "timed out"},
    {kErrBusy, "device busy, no free resources"},
    {kErrNoLiveVideo, "live video cannot be delivered"},
};

// "wrong password"; for a code outside the table, what such a code means.
std::string hostErrorMeaning(int code);
// "-11301 wrong password".
std::string describeHostError(int code);
// Whether `code` says the device refused the credentials (see HostErrorInfo).
bool isCredentialError(int code);

// ---- Alarm codes (second argument of MessageCallback) -------------------------------------

struct AlarmInfo {
  int code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr AlarmInfo kAlarms[] = {
    {kAlarmInput, "alarm-input", "alarm input triggered"},
    {kAlarmMotion, "motion", "motion detected"},
    {kAlarmTampering, "tampering", "video tampering (view blocked)"},
    {kAlarmVideoLoss, "video-loss", "video loss"},
    {kAlarmDiskFull, "disk-full", "disk full"},
    {kAlarmDiskError, "disk-error", "disk error"},
};

// ---- Device classes (LoginDeviceInfo::deviceClass, DevSearchInfo::deviceClass) ------------

struct DeviceClassInfo {
  int code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr DeviceClassInfo kDeviceClasses[] = {
    {kClassDvr, "DVR", "digital video recorder"}, {kClassIpc, "IPC", "network camera"},
    {kClassNvr, "NVR", "network video recorder"}, {kClassHvr, "HVR", "hybrid video recorder"},
    {kClassNvs, "NVS", "network video server"},
};

// "NVR"; "class 9" for a code outside the table.
std::string deviceClassName(int code);

// ---- Stream types (Qorv_StartRealPlay, Qorv_MakeKeyFrame) ---------------------------------

struct StreamTypeInfo {
  int code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr StreamTypeInfo kStreamTypes[] = {
    {kStreamMain, "main", "main stream"},
    {kStreamMainAlt, "main-alt", "main stream (second code)"},
    {kStreamSub1, "sub", "first sub stream"},
    {kStreamSub2, "sub2", "second sub stream"},
    {kStreamSub3, "sub3", "third sub stream"},
};

// A name of the table, "sub1" for "sub", or a code 0..4.
std::optional<int> parseStreamType(std::string_view text);
std::string streamTypeName(int code);

// ---- PTZ actions (Qorv_SendPtzCtrl) ---------------------------------------------------------

// What an action needs from the command line and how it is carried out.
enum class PtzKind : std::uint8_t {
  movement,     // start (stop flag 0), hold, stop (stop flag 1); speed in slot 1
  preset,       // preset number in slot 1
  cruise,       // cruise number in slot 0
  cruiseList,   // code 36: the cruise list is read into 32 PtzCruiseRoute
  cruisePoint,  // cruise in slot 0, preset in slot 1, dwell slot 2, speed slot 3, point slot 4
  aux,          // auxiliary number in slot 0 (1 = wiper, other = light)
  plain,        // no parameters beyond the speed and stop flag
};

struct PtzActionInfo {
  std::string_view name;
  int code;
  std::uint8_t stopFlag;  // the stop flag the action sends (movements: of the start)
  PtzKind kind;
  bool brivane;  // carried out by Brivane
  bool calmoth;  // carried out by (or forwarded to the device by) Calmoth
  std::string_view meaning;
};

inline constexpr PtzActionInfo kPtzActions[] = {
    {"tilt-up", kPtzTiltUp, 0, PtzKind::movement, true, true, "tilt up"},
    {"tilt-down", kPtzTiltDown, 0, PtzKind::movement, true, true, "tilt down"},
    {"pan-left", kPtzPanLeft, 0, PtzKind::movement, true, true, "pan left"},
    {"pan-right", kPtzPanRight, 0, PtzKind::movement, true, true, "pan right"},
    {"zoom-in", kPtzZoomIn, 0, PtzKind::movement, true, true, "zoom in"},
    {"zoom-out", kPtzZoomOut, 0, PtzKind::movement, true, true, "zoom out"},
    {"focus-near", kPtzFocusNear, 0, PtzKind::movement, true, true, "focus near"},
    {"focus-far", kPtzFocusFar, 0, PtzKind::movement, true, true, "focus far"},
    {"iris-open", kPtzIrisOpen, 0, PtzKind::movement, true, true, "iris open"},
    {"iris-close", kPtzIrisClose, 0, PtzKind::movement, true, true, "iris close"},
    {"unassigned-10", kPtzUnassigned10, 0, PtzKind::plain, false, true, "no action assigned"},
    {"goto-preset", kPtzGotoPreset, 0, PtzKind::preset, true, true, "go to a preset"},
    {"set-preset", kPtzSetPreset, 0, PtzKind::preset, true, true,
     "store the current position as a preset"},
    {"delete-preset", kPtzDeletePreset, 0, PtzKind::preset, true, true, "delete a preset"},
    {"cruise-run", kPtzCruise, 0, PtzKind::cruise, true, true, "run a cruise"},
    {"cruise-stop", kPtzCruise, 1, PtzKind::cruise, true, true, "stop a cruise"},
    {"calmoth-15", kPtzCalmoth15, 0, PtzKind::plain, false, true, "Calmoth's own code 15"},
    {"up-left", kPtzUpLeft, 0, PtzKind::movement, true, true, "move up and left"},
    {"up-right", kPtzUpRight, 0, PtzKind::movement, true, true, "move up and right"},
    {"down-left", kPtzDownLeft, 0, PtzKind::movement, true, true, "move down and left"},
    {"down-right", kPtzDownRight, 0, PtzKind::movement, true, true, "move down and right"},
    {"cruises", kPtzReadCruiseList, 0, PtzKind::cruiseList, true, true, "read the cruise list"},
    {"add-cruise-point", kPtzAddCruisePoint, 0, PtzKind::cruisePoint, true, true,
     "add a preset to a cruise"},
    {"remove-cruise-point", kPtzRemoveCruisePoint, 0, PtzKind::cruisePoint, true, true,
     "remove a preset from a cruise"},
    {"calmoth-39", kPtzCalmoth39, 0, PtzKind::plain, false, true, "Calmoth's own code 39"},
    {"auto-pan-start", kPtzAutoPanStart, 0, PtzKind::plain, true, true, "start automatic panning"},
    {"auto-pan-stop", kPtzAutoPanStop, 1, PtzKind::plain, true, true, "stop automatic panning"},
    {"calmoth-42", kPtzCalmoth42, 0, PtzKind::plain, false, true, "Calmoth's own code 42"},
    {"calmoth-43", kPtzCalmoth43, 0, PtzKind::plain, false, true, "Calmoth's own code 43"},
    {"calmoth-44", kPtzCalmoth44, 0, PtzKind::plain, false, true, "Calmoth's own code 44"},
    {"calmoth-45", kPtzCalmoth45, 0, PtzKind::plain, false, true, "Calmoth's own code 45"},
    {"track-record-start", kPtzTrackRecordStart, 0, PtzKind::plain, true, true,
     "start recording a movement pattern"},
    {"track-record-stop", kPtzTrackRecordStop, 0, PtzKind::plain, true, true,
     "stop recording the pattern"},
    {"track-run", kPtzTrackRun, 0, PtzKind::plain, true, true, "run the recorded pattern"},
    {"track-stop", kPtzTrackStop, 1, PtzKind::plain, true, true, "stop running the pattern"},
    {"aux-on", kPtzAuxOn, 0, PtzKind::aux, true, false,
     "switch an auxiliary device on (--aux 1 wiper, other light)"},
    {"aux-off", kPtzAuxOff, 1, PtzKind::aux, true, false, "switch an auxiliary device off"},
};

const PtzActionInfo* findPtzAction(std::string_view name);
// The first action of a code (cruise-run for 14), or null.
const PtzActionInfo* findPtzActionByCode(int code);

// ---- Configuration commands and I/O selectors -----------------------------------------------

struct ConfigCommandInfo {
  int code;
  std::string_view name;
  bool settable;
  std::string_view meaning;
};

inline constexpr ConfigCommandInfo kConfigCommands[] = {
    {kConfigTexts, "texts", true, "table of 32 indexed texts"},
    {kConfigStateList, "states", false, "counted list of state entries"},
    {kConfigSettings, "settings", true, "settings block"},
};

// A name of the table or its code.
const ConfigCommandInfo* findConfigCommand(std::string_view text);

struct IoSelectorInfo {
  int code;
  std::string_view name;
};

inline constexpr IoSelectorInfo kIoSelectors[] = {
    {kIoSelector0, "alarm-output"},
    {kIoSelector1, "alarm-input"},
    {kIoSelector2, "relay"},
    {kIoSelector3, "light"},
};

// A name of the table or a number (any number: the plug-in decides what it accepts).
std::optional<int> parseIoSelector(std::string_view text);

// ---- Generic lookups ---------------------------------------------------------------------------

template <class Info, std::size_t N>
constexpr const Info* findByCode(const Info (&table)[N], int code) {
  for (const Info& info : table)
    if (info.code == code) return &info;
  return nullptr;
}

template <class Info, std::size_t N>
constexpr const Info* findByName(const Info (&table)[N], std::string_view name) {
  for (const Info& info : table)
    if (info.name == name) return &info;
  return nullptr;
}

// A whole decimal integer (with optional sign), nothing else.
std::optional<long long> parseInteger(std::string_view text);

}  // namespace qorv::host::cli
