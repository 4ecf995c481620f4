// How the SDK's command codes map onto the wire's generic requests.
#pragma once

#include <optional>
#include <utility>

#include "brnetsdk.h"
#include "qorv_wire/messages.h"

namespace qorv::brn {

// Translates the SDK's numeric command codes into the wire's action enums, and wire find statuses
// back into SDK results, through constexpr arrays of pairs that one template searches. The array
// length is deduced from the table argument, so a table can grow without a size to keep in step. K
// is deduced from both the table and the key, so a key must already have the table's exact key
// type or the call doesn't compile. The tables hold no state, and the search can run at compile
// time.
template <class K, class V, std::size_t N>
constexpr std::optional<V> lookup(const std::pair<K, V> (&table)[N], K key) {
  // Scans in table order, so the first of two equal keys would win. In kPresetCommands, key 39
  // fails against 8 and 9 and then gives PresetOp::go.
  for (const auto& [k, v] : table)
    if (k == key) return v;
  // A missing key, such as 10 in kPtzMoves, gives an empty optional.
  return std::nullopt;
}

using wire::PtzAction;
// PTZ movement and switch commands (BRN_PTZControl, BRN_PTZControlWithSpeed).
inline constexpr std::pair<BRN_DWORD, PtzAction> kPtzMoves[] = {
    {2, PtzAction::light},      {3, PtzAction::wiper},      {11, PtzAction::zoomIn},
    {12, PtzAction::zoomOut},   {13, PtzAction::focusNear}, {14, PtzAction::focusFar},
    {15, PtzAction::irisOpen},  {16, PtzAction::irisClose}, {21, PtzAction::tiltUp},
    {22, PtzAction::tiltDown},  {23, PtzAction::panLeft},   {24, PtzAction::panRight},
    {25, PtzAction::upLeft},    {26, PtzAction::upRight},   {27, PtzAction::downLeft},
    {28, PtzAction::downRight}, {29, PtzAction::autoPan},
};
// BRN_PTZPreset
inline constexpr std::pair<BRN_DWORD, wire::PresetOp> kPresetCommands[] = {
    {8, wire::PresetOp::set}, {9, wire::PresetOp::clear}, {39, wire::PresetOp::go}};
// BRN_PTZCruise
inline constexpr std::pair<BRN_DWORD, wire::CruiseOp> kCruiseCommands[] = {
    {30, wire::CruiseOp::setPreset}, {31, wire::CruiseOp::setDwell},
    {32, wire::CruiseOp::setSpeed},  {33, wire::CruiseOp::removePoint},
    {37, wire::CruiseOp::run},       {38, wire::CruiseOp::stop}};
// BRN_PTZTrack
inline constexpr std::pair<BRN_DWORD, wire::TrackOp> kTrackCommands[] = {
    {34, wire::TrackOp::startRecord}, {35, wire::TrackOp::stopRecord}, {36, wire::TrackOp::run}};
// Speed of BRN_PTZControl, which names none.
inline constexpr BRN_DWORD kDefaultPtzSpeed = 4;

// BRN_PlayBackControl and BRN_PlayBackControlEx
inline constexpr std::pair<BRN_DWORD, wire::PlayAction> kPlayCodes[] = {
    {BRN_PLAYSTART, wire::PlayAction::start},    {BRN_PLAYPAUSE, wire::PlayAction::pause},
    {BRN_PLAYRESTART, wire::PlayAction::resume}, {BRN_PLAYFAST, wire::PlayAction::faster},
    {BRN_PLAYSLOW, wire::PlayAction::slower},    {BRN_PLAYSETPOS, wire::PlayAction::setPosition}};

// BRN_FindNextFile results
inline constexpr std::pair<wire::FindStatus, BRN_LONG> kFindStatuses[] = {
    {wire::FindStatus::found, BRN_FILE_SUCCESS},
    {wire::FindStatus::searching, BRN_ISFINDING},
    {wire::FindStatus::none, BRN_FILE_NOFIND},
    {wire::FindStatus::noMore, BRN_NOMOREFILE},
    {wire::FindStatus::failed, BRN_FILE_EXCEPTION}};

}  // namespace qorv::brn
