// The control channel of a running simulator: one JSON object per line to
// 127.0.0.1:<control port>, one JSON object per line back ({"ok": true, ...} or
// {"ok": false, "error": "..."}). Commands:
//   {"cmd": "status"}                                   devices, ports, online state, faults
//   {"cmd": "alarm", "device": D, "type": "motion"|3, "channels": [2], "message": "v30"|N,
//    "input": N, "outputs": [N]}                       refused when it could have no effect
//   {"cmd": "fault", "device": D, "fault": {...}}       fault fields as in a site file
//   {"cmd": "clearFaults", "device": D}
//   {"cmd": "drop", "device": D}                        drop every connection
//   {"cmd": "online", "device": D, "online": false}
//   {"cmd": "log", "last": N, "device": D, "op": O}     the last N request log entries
//                                                       (of D, of op O or prefix "live.*")
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qorv::devsim {

// Sends one command and waits for its answer; nothing and `error` set when the channel
// cannot be reached or does not answer in time.
std::optional<nlohmann::json> controlRequest(std::uint16_t port, const nlohmann::json& command,
                                             std::chrono::milliseconds timeout, std::string& error);

}  // namespace qorv::devsim
