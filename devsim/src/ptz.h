// The pan-tilt-zoom model of one device: per channel the running movements, integrated
// into a position over time, the presets, the cruises and the track.
//
// Threads: called from every session of the device; its state is guarded by its own
// mutex. The device checks the channel before it asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "devsim/site_records.h"
#include "families.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

class PtzModel {
 public:
  explicit PtzModel(const FamilyTraits& family) : family_(family) {}

  // Each answers 0 or the family's refusal code.
  std::uint32_t control(const wire::PtzControl& r);
  std::uint32_t preset(const wire::PtzPreset& r);
  std::uint32_t cruise(const wire::PtzCruise& r);
  std::uint32_t track(const wire::PtzTrack& r);
  std::uint32_t getCruise(const wire::CruiseQuery& r, wire::CruiseList& out) const;
  // A command in the family's own numbering (families.h), mapped onto the above.
  std::uint32_t command(const wire::PtzCommand& r);
  PtzState state(std::uint32_t channel) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Channel {
    PtzState state;
    std::map<wire::PtzAction, Clock::time_point> since;
    std::map<std::uint8_t, std::map<std::uint8_t, wire::CruisePoint>> cruises;
  };
  static void integrate(Channel& ch, Clock::time_point now);
  static void stopMotion(Channel& ch);
  std::uint32_t addCruisePoint(const wire::PtzCommand& r);
  std::uint32_t removeCruisePoints(const wire::PtzCommand& r);

  const FamilyTraits& family_;
  mutable std::mutex mutex_;  // guards channels_
  std::map<std::uint32_t, Channel> channels_;
};

}  // namespace qorv::devsim
