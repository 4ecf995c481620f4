// What a fault or an alarm can reach: a fault on an op the device's family never
// receives, or an alarm on an input the device does not have, would change nothing, so
// the site file and the control channel refuse them with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devsim/config.h"

namespace qorv::devsim {

// Why `fault` can have no effect on `device`; empty when it can.
std::string faultWithoutEffect(const FaultConfig& fault, const DeviceConfig& device);
// The same for a fault of the P2P relay.
std::string relayFaultWithoutEffect(const FaultConfig& fault);
// What an alarm request (a site file's alarm, a control command) named beside the values
// its AlarmSpec holds: a default is no claim.
struct AlarmGiven {
  std::optional<std::int64_t> typeNumber;
  std::string typeName;
  bool message = false;
  bool input = false;
};

// Settles `alarm` for `device`: a type name becomes the family's type number, or for a
// family whose alarms carry none (Calmoth) its message kind. Returns why the alarm can
// have no effect (a type the family lacks, a channel, input or output the device or the
// family's alarm record does not have); empty when it can.
std::string settleAlarm(AlarmSpec& alarm, const AlarmGiven& given, const DeviceConfig& device);

}  // namespace qorv::devsim
