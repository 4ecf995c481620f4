/*
 * Turns decoded request records into JSON objects for the request log, one overload per record
 * type. The dispatch table in session_ops.cpp calls describeRequest<op> once a payload has
 * decoded; that goes on to requestArgs by record type unless the op has a specialization of its
 * own. Session hands the resulting object to the device's fault lookup and then to the log, so a
 * renamed key changes what both receive. The functions keep no state and work from the record
 * alone.
 */
#include "request_args.h"

#include <string_view>

namespace qorv::devsim {

using nlohmann::json;

namespace {

// Indexed by the op's numeric value, so the order must follow the wire enum and the value must lie
// inside the table; 0 shows as "?". The three tables below work the same way, and a new enum value
// needs its name at the matching place.
constexpr std::string_view kPresetOps[] = {"?", "set", "clear", "go"};
constexpr std::string_view kCruiseOps[] = {"?", "setPreset", "setDwell", "setSpeed",
                                           "removePoint", "run", "stop"};
constexpr std::string_view kTrackOps[] = {"?", "startRecord", "stopRecord", "run", "stop"};
constexpr std::string_view kPlayActions[] = {"?",      "start",  "pause",       "resume",
                                             "faster", "slower", "setPosition", "normal"};

std::string timeText(const wire::DateTime& t) { return wire::formatDateTime(t); }

}  // namespace

json requestArgs(const wire::NoBody&) { return json::object(); }
json requestArgs(const wire::Credentials& r) { return {{"user", r.user}}; }
json requestArgs(const wire::ChannelStream& r) {
  return {{"channel", r.channel}, {"substream", r.substream}, {"kind", r.kind}};
}
json requestArgs(const wire::StreamRef& r) { return {{"stream", r.stream}}; }
json requestArgs(const wire::TalkSetting& r) {
  return {{"setting", r.setting}, {"encoding", r.encoding}, {"bits", r.bitsPerSample}, {"rate", r.sampleRate}};
}
json requestArgs(const wire::PtzControl& r) {
  return {{"channel", r.channel}, {"action", wire::ptzActionName(r.action)}, {"stop", r.stop}, {"speed", r.speed}};
}
json requestArgs(const wire::PtzPreset& r) {
  return {{"channel", r.channel}, {"op", kPresetOps[static_cast<int>(r.op)]}, {"preset", r.preset}};
}
json requestArgs(const wire::PtzCruise& r) {
  return {{"channel", r.channel},
          {"op", kCruiseOps[static_cast<int>(r.op)]},
          {"cruise", r.cruise},
          {"point", r.point},
          {"value", r.value}};
}
json requestArgs(const wire::PtzTrack& r) {
  return {{"channel", r.channel}, {"op", kTrackOps[static_cast<int>(r.op)]}};
}
json requestArgs(const wire::PtzCommand& r) {
  return {{"channel", r.channel}, {"command", r.command}, {"value1", r.value1},
          {"value2", r.value2},   {"value3", r.value3},   {"stop", r.stop}};
}
json requestArgs(const wire::CruiseQuery& r) { return {{"channel", r.channel}, {"cruise", r.cruise}}; }
json requestArgs(const wire::FindQuery& r) {
  return {{"channel", r.channel}, {"type", r.type}, {"start", timeText(r.start)}, {"end", timeText(r.end)}};
}
json requestArgs(const wire::FileName& r) {
  json args = {{"name", r.name}};
  // The references appear as an array of three, and a file asked for by name alone logs just its
  // name.
  if (!r.refs.empty()) args["refs"] = {r.refs.ref1, r.refs.ref2, r.refs.ref3};
  return args;
}
json requestArgs(const wire::TimeSpanQuery& r) {
  return {{"channel", r.channel}, {"start", timeText(r.start)}, {"end", timeText(r.end)}};
}
json requestArgs(const wire::PlayControl& r) {
  return {{"stream", r.stream}, {"action", kPlayActions[static_cast<int>(r.action)]}, {"value", r.value}};
}
json requestArgs(const wire::TimeValue& r) { return {{"time", timeText(r.time)}}; }
json requestArgs(const wire::ConfigQuery& r) { return {{"command", r.command}, {"channel", r.channel}}; }
json requestArgs(const wire::ConfigBlock& r) {
  // The length stands in for the bytes, so the log line stays short however large the block is.
  return {{"command", r.command}, {"channel", r.channel}, {"size", r.bytes.size()}};
}
json requestArgs(const wire::IoControl& r) { return {{"kind", r.kind}, {"a", r.a}, {"b", r.b}}; }

// StreamRef also carries search ids: the number here is one that findOpen handed out.
template <>
json describeRequest<wire::Op::findNext>(const wire::StreamRef& r) {
  return {{"search", r.stream}};
}
template <>
json describeRequest<wire::Op::findClose>(const wire::StreamRef& r) {
  return {{"search", r.stream}};
}
template <>
json describeRequest<wire::Op::stateGet>(const wire::ConfigQuery& r) {
  return {{"kind", r.command}};
}

}  // namespace qorv::devsim
