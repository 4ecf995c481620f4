// Each record's fields, described once: in wire order, each with its codec and the name
// the simulator's request log shows it by. The writer and the reader (messages.cpp) and
// the request log's argument printer walk the same description, so a field added here
// travels and shows without being listed again.
//
// fields(walker, record) calls one method of the walker per field:
//   u8 / u16 / u32 / i32 / u64 (value, name[, max])   little-endian numbers
//   text (value, name)        u16 length + bytes, cut at kMaxText
//   secret (value, name)      a text that is never logged (a password)
//   blob (value, name[, max]) u32 length + bytes; the log shows its size
//   time (value, name)        a DateTime (fields below); the log shows it as text
//   choice (value, name, names)  an enum in one byte; names[i] is value i's name and an
//                             empty name is no value, so the table is the range too
//   record (value, name)      a nested record, by its own fields
//   list (value, name, limit) u16 count + elements (numbers or records)
//   magic (constant)          a fixed u32 that is not a field of the record
// `record` is const for walkers that only look.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "qorv_wire/messages.h"

namespace qorv::wire {

// A counted list's bound: the reader refuses a longer one; with `cut` the writer sends
// only the first `max` elements, without it the writer sends them all.
struct Limit {
  std::size_t max;
  bool cut = false;
};

inline constexpr std::array<std::string_view, kPtzActionLast + 1> kPtzActionNames{
    "",         "tiltUp",   "tiltDown",  "panLeft", "panRight", "upLeft",
    "upRight",  "downLeft", "downRight", "zoomIn",  "zoomOut",  "focusNear",
    "focusFar", "irisOpen", "irisClose", "autoPan", "light",    "wiper",
};
inline constexpr std::string_view kPresetOpNames[] = {"", "set", "clear", "go"};
inline constexpr std::string_view kCruiseOpNames[] = {
    "", "setPreset", "setDwell", "setSpeed", "removePoint", "run", "stop"};
inline constexpr std::string_view kTrackOpNames[] = {"", "startRecord", "stopRecord", "run",
                                                     "stop"};
inline constexpr std::string_view kFindStatusNames[] = {"found", "searching", "none", "noMore",
                                                        "failed"};
inline constexpr std::string_view kPlayActionNames[] = {
    "", "start", "pause", "resume", "faster", "slower", "setPosition", "normal"};
inline constexpr std::string_view kRelayDeviceStateNames[] = {"unknown", "", "unreachable",
                                                              "reachable"};

// The name of an enum's value by its table; nothing for a value outside it.
template <class E>
constexpr std::string_view choiceName(E value, std::span<const std::string_view> names) {
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view{};
}

inline constexpr std::size_t kMaxAlarmSlots = 256;
inline constexpr std::size_t kMaxCruisePoints = 256;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// clang-format off
template <class W, RecordOf<DateTime> R> constexpr void fields(W& w, R& t) {
  w.u16(t.year, "year"); w.u8(t.month, "month"); w.u8(t.day, "day");
  w.u8(t.hour, "hour"); w.u8(t.minute, "minute"); w.u8(t.second, "second");
}

template <class W, RecordOf<Hello> R> constexpr void fields(W& w, R& r) {
  w.magic(kHelloMagic); w.u16(r.version, "version"); w.text(r.peer, "peer");
}
template <class W, RecordOf<HelloAck> R> constexpr void fields(W& w, R& r) {
  w.magic(kHelloMagic); w.u16(r.version, "version"); w.text(r.family, "family");
  w.text(r.device, "device");
}
template <class W, RecordOf<Bye> R> constexpr void fields(W& w, R& r) {
  w.text(r.reason, "reason");
}

template <class W, RecordOf<Credentials> R> constexpr void fields(W& w, R& r) {
  w.text(r.user, "user"); w.secret(r.password, "password");
}

template <class W, RecordOf<DeviceInfo> R> constexpr void fields(W& w, R& r) {
  w.text(r.name, "name"); w.text(r.family, "family"); w.text(r.serial, "serial");
  w.text(r.mac, "mac"); w.u32(r.typeCode, "typeCode");
  w.u16(r.alarmInCount, "alarmInCount"); w.u16(r.alarmOutCount, "alarmOutCount");
  w.u16(r.diskCount, "diskCount"); w.u16(r.analogCount, "analogCount");
  w.u16(r.firstAnalogChannel, "firstAnalogChannel"); w.u16(r.ipCount, "ipCount");
  w.u16(r.firstIpChannel, "firstIpChannel"); w.u16(r.audioCount, "audioCount");
}

template <class W, RecordOf<ChannelStream> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.u8(r.substream, "substream", 1); w.u8(r.kind, "kind");
}
template <class W, RecordOf<StreamRef> R> constexpr void fields(W& w, R& r) {
  w.u32(r.stream, "stream");
}

template <class W, RecordOf<PtzControl> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.choice(r.action, "action", kPtzActionNames);
  w.u8(r.stop, "stop"); w.u8(r.speed, "speed");
}
template <class W, RecordOf<PtzPreset> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.choice(r.op, "op", kPresetOpNames); w.u16(r.preset, "preset");
}
template <class W, RecordOf<PtzCruise> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.choice(r.op, "op", kCruiseOpNames); w.u8(r.cruise, "cruise");
  w.u8(r.point, "point"); w.u16(r.value, "value");
}
template <class W, RecordOf<PtzTrack> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.choice(r.op, "op", kTrackOpNames);
}
template <class W, RecordOf<PtzCommand> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.i32(r.command, "command"); w.i32(r.value1, "value1");
  w.i32(r.value2, "value2"); w.i32(r.value3, "value3"); w.u8(r.stop, "stop");
}
template <class W, RecordOf<CruiseQuery> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.u32(r.cruise, "cruise");
}
template <class W, RecordOf<CruisePoint> R> constexpr void fields(W& w, R& r) {
  w.u8(r.preset, "preset"); w.u8(r.dwell, "dwell"); w.u8(r.speed, "speed");
}
template <class W, RecordOf<CruiseList> R> constexpr void fields(W& w, R& r) {
  w.list(r.points, "points", Limit{kMaxCruisePoints});
}

template <class W, RecordOf<FindQuery> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.u32(r.type, "type");
  w.time(r.start, "start"); w.time(r.end, "end");
}
// The log shows them as one list, and not at all when they are empty.
template <class W, RecordOf<FileRefs> R> constexpr void fields(W& w, R& r) {
  w.u32(r.ref1, "ref1"); w.u32(r.ref2, "ref2"); w.u8(r.ref3, "ref3");
}
template <class W, RecordOf<FileEntry> R> constexpr void fields(W& w, R& r) {
  w.text(r.name, "name"); w.u32(r.channel, "channel"); w.time(r.start, "start");
  w.time(r.stop, "stop"); w.u64(r.size, "size"); w.u32(r.type, "type");
  w.u8(r.locked, "locked"); w.record(r.refs, "refs");
}
template <class W, RecordOf<FindReply> R> constexpr void fields(W& w, R& r) {
  w.choice(r.status, "status", kFindStatusNames); w.record(r.entry, "entry");
}
template <class W, RecordOf<FileName> R> constexpr void fields(W& w, R& r) {
  w.text(r.name, "name"); w.record(r.refs, "refs");
}
template <class W, RecordOf<TimeSpanQuery> R> constexpr void fields(W& w, R& r) {
  w.u32(r.channel, "channel"); w.time(r.start, "start"); w.time(r.end, "end");
}
template <class W, RecordOf<PlayOpened> R> constexpr void fields(W& w, R& r) {
  w.u32(r.stream, "stream"); w.u64(r.size, "size");
  w.time(r.start, "start"); w.time(r.stop, "stop");
}
template <class W, RecordOf<PlayControl> R> constexpr void fields(W& w, R& r) {
  w.u32(r.stream, "stream");
  w.choice(r.action, "action", kPlayActionNames); w.i32(r.value, "value");
}
template <class W, RecordOf<TimeValue> R> constexpr void fields(W& w, R& r) {
  w.time(r.time, "time");
}

template <class W, RecordOf<ConfigQuery> R> constexpr void fields(W& w, R& r) {
  w.u32(r.command, "command"); w.u32(r.channel, "channel");
}
// The block shows in the log by its size.
template <class W, RecordOf<ConfigBlock> R> constexpr void fields(W& w, R& r) {
  w.u32(r.command, "command"); w.u32(r.channel, "channel"); w.blob(r.bytes, "size");
}
template <class W, RecordOf<TalkSetting> R> constexpr void fields(W& w, R& r) {
  w.u32(r.setting, "setting"); w.i32(r.encoding, "encoding"); w.i32(r.bitsPerSample, "bits");
  w.i32(r.sampleRate, "rate");
}
template <class W, RecordOf<IoControl> R> constexpr void fields(W& w, R& r) {
  w.u32(r.kind, "kind"); w.i32(r.a, "a"); w.i32(r.b, "b");
}

template <class W, RecordOf<AlarmEvent> R> constexpr void fields(W& w, R& r) {
  w.u32(r.message, "message"); w.i32(r.alarmType, "alarmType"); w.i32(r.inputNumber, "inputNumber");
  w.list(r.channels, "channels", Limit{kMaxAlarmSlots, true});
  w.blob(r.outputs, "outputs", kMaxAlarmSlots); w.blob(r.disks, "disks", kMaxAlarmSlots);
}

template <class W, RecordOf<DiscoveryProbe> R> constexpr void fields(W& w, R& r) {
  w.magic(kHelloMagic); w.text(r.family, "family");
}
template <class W, RecordOf<DiscoveryAnswer> R> constexpr void fields(W& w, R& r) {
  w.text(r.family, "family"); w.text(r.name, "name"); w.text(r.description, "description");
  w.text(r.serial, "serial"); w.text(r.mac, "mac"); w.text(r.ipv4, "ipv4"); w.text(r.mask, "mask");
  w.text(r.gateway, "gateway"); w.u32(r.typeCode, "typeCode"); w.u16(r.port, "port");
  w.text(r.typeText, "typeText");
}

template <class W, RecordOf<RelayClient> R> constexpr void fields(W& w, R& r) {
  w.text(r.name, "name"); w.i32(r.mode, "mode"); w.text(r.user, "user");
}
template <class W, RecordOf<RelayToken> R> constexpr void fields(W& w, R& r) {
  w.u32(r.token, "token");
}
template <class W, RecordOf<RelayTarget> R> constexpr void fields(W& w, R& r) {
  w.u32(r.token, "token"); w.text(r.deviceId, "deviceId"); w.u16(r.remotePort, "remotePort");
}
template <class W, RecordOf<RelayState> R> constexpr void fields(W& w, R& r) {
  w.choice(r.state, "state", kRelayDeviceStateNames);
}

// clang-format on

}  // namespace qorv::wire
