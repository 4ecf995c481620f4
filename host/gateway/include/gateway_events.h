// What the gateway tells its user as things happen: one record per event (a JSON object
// whose "event" names it) with the same in words. Called from the gateway's threads (a
// device's, the server's, the supervisor's), so a receiver must be thread-safe and quick.
#pragma once

#include <functional>
#include <string>

#include "failure.h"

namespace qorv::host::gateway {

using EventRecord = cli::Json;
using EventSink = std::function<void(const EventRecord& record, const std::string& text)>;

}  // namespace qorv::host::gateway
