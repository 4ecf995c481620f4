/*
 * Keeps a pretend camera head for each channel: running movements are turned into a position only
 * when someone asks or changes something, from the time that has passed. Commands in a family's
 * own numbering are translated to the general requests and go through the same methods as those.
 * The public methods take the mutex themselves, so a helper that calls one of them must have let
 * go of it first. A channel comes into being with the first request that changes it; reading never
 * creates one.
 */
#include "ptz.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace qorv::devsim {

namespace {

// Which way each movement drives the integrated position: pan, tilt, zoom, focus, iris.
struct Axes {
  int pan, tilt, zoom, focus, iris;
};
// Indexed by the number of the PtzAction, so the rows must stay in the order of the enum; a row
// out of place would drive the wrong axis.
constexpr Axes kMoveAxes[wire::kPtzActionLast + 1] = {
    {0, 0, 0, 0, 0},    // unused
    {0, 1, 0, 0, 0},    // tiltUp
    {0, -1, 0, 0, 0},   // tiltDown
    {-1, 0, 0, 0, 0},   // panLeft
    {1, 0, 0, 0, 0},    // panRight
    {-1, 1, 0, 0, 0},   // upLeft
    {1, 1, 0, 0, 0},    // upRight
    {-1, -1, 0, 0, 0},  // downLeft
    {1, -1, 0, 0, 0},   // downRight
    {0, 0, 1, 0, 0},    // zoomIn
    {0, 0, -1, 0, 0},   // zoomOut
    {0, 0, 0, -1, 0},   // focusNear
    {0, 0, 0, 1, 0},    // focusFar
    {0, 0, 0, 0, 1},    // irisOpen
    {0, 0, 0, 0, -1},   // irisClose
    {1, 0, 0, 0, 0},    // autoPan
    {0, 0, 0, 0, 0},    // light
    {0, 0, 0, 0, 0},    // wiper
};

// These two are turned on and off and have no speed, so they never enter the running movements.
bool isSwitch(wire::PtzAction a) {
  return a == wire::PtzAction::light || a == wire::PtzAction::wiper;
}

}  // namespace

// Adds speed * ms / 100 to each axis a movement drives: speed 4 for 250 ms is 10 units. Call it
// with the mutex held and before a speed changes, or the time already passed would count at the
// new speed.
void PtzModel::integrate(Channel& ch, Clock::time_point now) {
  for (auto& [action, since] : ch.since) {
    const auto speed = ch.state.moving.count(action) ? ch.state.moving.at(action) : 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    const std::int64_t step = speed * ms / 100;
    const Axes& a = kMoveAxes[static_cast<std::size_t>(action)];
    ch.state.pan += a.pan * step;
    ch.state.tilt += a.tilt * step;
    ch.state.zoom += a.zoom * step;
    ch.state.focus += a.focus * step;
    ch.state.iris += a.iris * step;
    // The time up to now is accounted for, so the next call adds only what follows.
    since = now;
  }
}

// Every movement stops, and so does a running cruise or track.
void PtzModel::stopMotion(Channel& ch) {
  // Both maps hold the same actions and must be emptied together, or integrate would go on
  // visiting movements that have ended.
  ch.state.moving.clear();
  ch.since.clear();
  ch.state.runningCruise = 0;
  ch.state.trackRunning = false;
}

std::uint32_t PtzModel::control(const wire::PtzControl& r) {
  std::lock_guard lock(mutex_);
  Channel& ch = channels_[r.channel];
  const auto now = Clock::now();
  integrate(ch, now);
  // Handled before the lines below, so that switching the light or the wiper does not end a cruise
  // or track.
  if (isSwitch(r.action)) {
    (r.action == wire::PtzAction::light ? ch.state.light : ch.state.wiper) = r.stop == 0;
    return wire::kStatusOk;
  }
  // Any movement command ends a running cruise or track.
  ch.state.runningCruise = 0;
  ch.state.trackRunning = false;
  if (r.stop == 0) {
    // A start with speed 0 still moves, at speed 1. Starting an action that already runs just
    // changes its speed from now on, as the time before was integrated above.
    ch.state.moving[r.action] = std::max<std::uint8_t>(r.speed, 1);
    ch.since[r.action] = now;
    // The track records which movements were started, in order, without their stops, speeds or
    // durations.
    if (ch.state.trackRecording && r.action != wire::PtzAction::autoPan)
      ch.state.track.push_back(r.action);
  } else {
    ch.state.moving.erase(r.action);
    ch.since.erase(r.action);
  }
  return wire::kStatusOk;
}

std::uint32_t PtzModel::preset(const wire::PtzPreset& r) {
  if (r.preset == 0 || r.preset > 255) return family_.badArgument;
  std::lock_guard lock(mutex_);
  Channel& ch = channels_[r.channel];
  integrate(ch, Clock::now());
  switch (r.op) {
    case wire::PresetOp::set:
      // Focus and iris are not part of a preset, so going to one leaves them as they are.
      ch.state.presets[r.preset] = {ch.state.pan, ch.state.tilt, ch.state.zoom};
      return wire::kStatusOk;
    case wire::PresetOp::clear: ch.state.presets.erase(r.preset); return wire::kStatusOk;
    case wire::PresetOp::go: {
      const auto it = ch.state.presets.find(r.preset);
      // Refused before anything is stopped: a running movement survives a call to a preset that
      // was never set.
      if (it == ch.state.presets.end()) return family_.badArgument;
      stopMotion(ch);
      // The head is there at once; no travel time is simulated.
      std::tie(ch.state.pan, ch.state.tilt, ch.state.zoom) =
          std::tuple(it->second[0], it->second[1], it->second[2]);
      ch.state.lastPreset = r.preset;
      return wire::kStatusOk;
    }
  }
  // Reached by an op number that is none of the enum's values.
  return family_.badArgument;
}

std::uint32_t PtzModel::cruise(const wire::PtzCruise& r) {
  if (r.cruise < 1 || r.cruise > 32) return family_.badArgument;
  // Running and stopping concern the whole cruise, so their point number is not checked; command
  // passes 0 there.
  const bool pointOp = r.op != wire::CruiseOp::run && r.op != wire::CruiseOp::stop;
  if (pointOp && (r.point < 1 || r.point > 32)) return family_.badArgument;
  std::lock_guard lock(mutex_);
  Channel& ch = channels_[r.channel];
  auto& points = ch.cruises[r.cruise];
  switch (r.op) {
    case wire::CruiseOp::setPreset:
      if (r.value == 0 || r.value > 255) return family_.badArgument;
      // Creates the point if it is new, as the dwell and speed edits below do too.
      points[r.point].preset = static_cast<std::uint8_t>(r.value);
      break;
    case wire::CruiseOp::setDwell:
      // Capped to fit a byte: 300 is stored as 255 rather than wrapping to 44.
      points[r.point].dwell = static_cast<std::uint8_t>(std::min<std::uint16_t>(r.value, 255));
      break;
    case wire::CruiseOp::setSpeed:
      points[r.point].speed = static_cast<std::uint8_t>(std::min<std::uint16_t>(r.value, 255));
      break;
    case wire::CruiseOp::removePoint: points.erase(r.point); break;
    case wire::CruiseOp::run:
      stopMotion(ch);
      ch.state.runningCruise = r.cruise;
      return wire::kStatusOk;
    case wire::CruiseOp::stop:
      // Stopping a cruise other than the running one succeeds and changes nothing.
      if (ch.state.runningCruise == r.cruise) ch.state.runningCruise = 0;
      return wire::kStatusOk;
  }
  // The published list is rebuilt after an edit, in point order and without the numbers: points 1
  // and 4 become its first and second entries. A cruise left without points disappears from it.
  auto& visible = ch.state.cruises[r.cruise];
  visible.clear();
  for (const auto& [index, point] : points) visible.push_back(point);
  if (visible.empty()) ch.state.cruises.erase(r.cruise);
  return wire::kStatusOk;
}

std::uint32_t PtzModel::track(const wire::PtzTrack& r) {
  std::lock_guard lock(mutex_);
  Channel& ch = channels_[r.channel];
  switch (r.op) {
    case wire::TrackOp::startRecord:
      ch.state.trackRecording = true;
      ch.state.track.clear();
      break;
    case wire::TrackOp::stopRecord: ch.state.trackRecording = false; break;
    case wire::TrackOp::run:
      // Brings the position up to date before stopMotion forgets when the movements began.
      integrate(ch, Clock::now());
      stopMotion(ch);
      ch.state.trackRunning = true;
      break;
    case wire::TrackOp::stop: ch.state.trackRunning = false; break;
  }
  return wire::kStatusOk;
}

// A channel or cruise nobody has set up answers OK with an empty list; find is used so that asking
// does not create it.
std::uint32_t PtzModel::getCruise(const wire::CruiseQuery& r, wire::CruiseList& out) const {
  if (r.cruise < 1 || r.cruise > 32) return family_.badArgument;
  std::lock_guard lock(mutex_);
  out.points.clear();
  const auto it = channels_.find(r.channel);
  if (it != channels_.end()) {
    const auto c = it->second.cruises.find(static_cast<std::uint8_t>(r.cruise));
    if (c != it->second.cruises.end())
      for (const auto& [index, point] : c->second) out.points.push_back(point);
  }
  return wire::kStatusOk;
}

// Appends a point: value1 is the cruise, value2 the preset, value3 the dwell. It takes the number
// after the highest one, so points 1, 2 and 4 are followed by 5 and the gap stays.
std::uint32_t PtzModel::addCruisePoint(const wire::PtzCommand& r) {
  if (r.value1 < 1 || r.value1 > 32 || r.value2 < 1 || r.value2 > 255) return family_.badArgument;
  const auto number = static_cast<std::uint8_t>(r.value1);
  const auto dwell = static_cast<std::uint16_t>(std::clamp(r.value3, 0, 255));
  std::uint8_t point = 1;
  {
    // In a block of its own, because cruise below locks the same mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex_);
    const auto& points = channels_[r.channel].cruises[number];
    if (!points.empty()) {
      const auto& [last, p] = *points.rbegin();
      // The same point sent again (the SDK repeats editing commands) is one point.
      if (p.preset == r.value2 && p.dwell == dwell) return wire::kStatusOk;
      if (last >= 32) return family_.badArgument;
      point = static_cast<std::uint8_t>(last + 1);
    }
  }
  const std::uint32_t status = cruise(
      {r.channel, wire::CruiseOp::setPreset, number, point, static_cast<std::uint16_t>(r.value2)});
  if (status != wire::kStatusOk) return status;
  return cruise({r.channel, wire::CruiseOp::setDwell, number, point, dwell});
}

// Removes the points of cruise value1 that go to preset value2. The rest keep their numbers, and
// finding none is still OK.
std::uint32_t PtzModel::removeCruisePoints(const wire::PtzCommand& r) {
  if (r.value1 < 1 || r.value1 > 32) return family_.badArgument;
  const auto number = static_cast<std::uint8_t>(r.value1);
  // Collected first and removed after the lock is released, since cruise takes the lock and erases
  // from the map being walked.
  std::vector<std::uint8_t> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [index, p] : channels_[r.channel].cruises[number])
      if (p.preset == r.value2) gone.push_back(index);
  }
  for (const std::uint8_t index : gone)
    cruise({r.channel, wire::CruiseOp::removePoint, number, index, 0});
  return wire::kStatusOk;
}

std::uint32_t PtzModel::command(const wire::PtzCommand& r) {
  const PtzCommandRow* row = findPtzCommand(family_, r.command);
  if (!row) return family_.badArgument;
  const auto speed = static_cast<std::uint8_t>(std::clamp(r.value2, 0, 255));
  switch (row->role) {
    case PtzRole::move: {
      // Some families have separate start and stop commands, where the row fixes the value; for
      // the others the request says which it is.
      const std::uint8_t stop = row->stop == kStopFromRequest ? (r.stop ? 1 : 0) : row->stop;
      return control({r.channel, static_cast<wire::PtzAction>(row->op), stop, speed});
    }
    case PtzRole::preset:
      // Checked before the cast to 16 bits, which would turn 65537 into preset 1.
      if (r.value2 < 1 || r.value2 > 255) return family_.badArgument;
      return preset(
          {r.channel, static_cast<wire::PresetOp>(row->op), static_cast<std::uint16_t>(r.value2)});
    case PtzRole::cruiseRunStop: {
      if (r.value1 < 1 || r.value1 > 32) return family_.badArgument;
      const auto number = static_cast<std::uint8_t>(r.value1);
      if (r.value3 == kCruiseRun) return cruise({r.channel, wire::CruiseOp::run, number, 0, 0});
      if (r.value3 == kCruiseStop) return cruise({r.channel, wire::CruiseOp::stop, number, 0, 0});
      return family_.badArgument;
    }
    case PtzRole::cruiseAdd: return addCruisePoint(r);
    case PtzRole::cruiseRemove: return removeCruisePoints(r);
    case PtzRole::track: return track({r.channel, static_cast<wire::TrackOp>(row->op)});
    // A command that is known but has no effect on the model.
    case PtzRole::accept: return wire::kStatusOk;
  }
  return family_.badArgument;
}

// Integrates a copy, so that reading changes nothing: the stored start times stay, and the next
// command counts the whole time once. An untouched channel gives the default state.
PtzState PtzModel::state(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(channel);
  if (it == channels_.end()) return PtzState{};
  Channel copy = it->second;
  integrate(copy, Clock::now());
  return copy.state;
}

}  // namespace qorv::devsim
