// How a request shows in the request log ("args"): by the record it carries, or by the
// op where an op shows its record its own way. Secrets (a login's password) never show.
#pragma once

#include <nlohmann/json.hpp>

#include "qorv_wire/ops.h"

namespace qorv::devsim {

nlohmann::json requestArgs(const wire::NoBody&);
nlohmann::json requestArgs(const wire::Credentials& r);
nlohmann::json requestArgs(const wire::ChannelStream& r);
nlohmann::json requestArgs(const wire::StreamRef& r);
nlohmann::json requestArgs(const wire::TalkSetting& r);
nlohmann::json requestArgs(const wire::PtzControl& r);
nlohmann::json requestArgs(const wire::PtzPreset& r);
nlohmann::json requestArgs(const wire::PtzCruise& r);
nlohmann::json requestArgs(const wire::PtzTrack& r);
nlohmann::json requestArgs(const wire::PtzCommand& r);
nlohmann::json requestArgs(const wire::CruiseQuery& r);
nlohmann::json requestArgs(const wire::FindQuery& r);
nlohmann::json requestArgs(const wire::FileName& r);
nlohmann::json requestArgs(const wire::TimeSpanQuery& r);
nlohmann::json requestArgs(const wire::PlayControl& r);
nlohmann::json requestArgs(const wire::TimeValue& r);
nlohmann::json requestArgs(const wire::ConfigQuery& r);
nlohmann::json requestArgs(const wire::ConfigBlock& r);
nlohmann::json requestArgs(const wire::IoControl& r);

template <wire::Op O>
nlohmann::json describeRequest(const wire::RequestOf<O>& r) {
  return requestArgs(r);
}
// A search is named as a search, not as a stream.
template <>
nlohmann::json describeRequest<wire::Op::findNext>(const wire::StreamRef& r);
template <>
nlohmann::json describeRequest<wire::Op::findClose>(const wire::StreamRef& r);
// A state block has a kind and no channel.
template <>
nlohmann::json describeRequest<wire::Op::stateGet>(const wire::ConfigQuery& r);

}  // namespace qorv::devsim
