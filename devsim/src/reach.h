// What a fault or an alarm can reach: a fault on an op the device's family never
// receives, or an alarm on an input the device does not have, would change nothing, so
// the site file and the control channel refuse them with the reason.
#pragma once

#include <string>

#include "devsim/config.h"

namespace qorv::devsim {

// Why `fault` can have no effect on `device`; empty when it can.
std::string faultWithoutEffect(const FaultConfig& fault, const DeviceConfig& device);
// The same for a fault of the P2P relay.
std::string relayFaultWithoutEffect(const FaultConfig& fault);
// Why `alarm` can have no effect on `device`; empty when it can. `inputGiven`: the alarm
// names an input (a default input 0 is no claim).
std::string alarmWithoutEffect(const AlarmSpec& alarm, bool inputGiven, const DeviceConfig& device);

}  // namespace qorv::devsim
