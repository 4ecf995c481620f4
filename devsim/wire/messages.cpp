#include "qorv_wire/messages.h"

#include <array>

namespace qorv::wire {

namespace {

constexpr std::array<std::string_view, kPtzActionLast + 1> kPtzActionNames{
    "?",        "tiltUp",   "tiltDown",  "panLeft",  "panRight", "upLeft",
    "upRight",  "downLeft", "downRight", "zoomIn",   "zoomOut",  "focusNear",
    "focusFar", "irisOpen", "irisClose", "autoPan",  "light",    "wiper",
};

void writeTime(PayloadWriter& w, const DateTime& t) {
  w.u16(t.year).u8(t.month).u8(t.day).u8(t.hour).u8(t.minute).u8(t.second);
}
DateTime readTime(PayloadReader& r) {
  DateTime t;
  t.year = r.u16();
  t.month = r.u8();
  t.day = r.u8();
  t.hour = r.u8();
  t.minute = r.u8();
  t.second = r.u8();
  return t;
}

template <class E>
bool readEnum(PayloadReader& r, E& out, std::uint8_t first, std::uint8_t last) {
  const std::uint8_t v = r.u8();
  out = static_cast<E>(v);
  return v >= first && v <= last;
}

}  // namespace

std::string_view ptzActionName(PtzAction action) {
  const auto i = static_cast<std::size_t>(action);
  return i < kPtzActionNames.size() ? kPtzActionNames[i] : "?";
}

void write(PayloadWriter& w, const Hello& v) { w.u32(kHelloMagic).u16(v.version).text(v.peer); }
bool read(PayloadReader& r, Hello& v) {
  const bool magic = r.u32() == kHelloMagic;
  v.version = r.u16();
  v.peer = r.text();
  return magic;
}

void write(PayloadWriter& w, const HelloAck& v) {
  w.u32(kHelloMagic).u16(v.version).text(v.family).text(v.device);
}
bool read(PayloadReader& r, HelloAck& v) {
  const bool magic = r.u32() == kHelloMagic;
  v.version = r.u16();
  v.family = r.text();
  v.device = r.text();
  return magic;
}

void write(PayloadWriter& w, const Bye& v) { w.text(v.reason); }
bool read(PayloadReader& r, Bye& v) {
  v.reason = r.text();
  return true;
}

void write(PayloadWriter& w, const Credentials& v) { w.text(v.user).text(v.password); }
bool read(PayloadReader& r, Credentials& v) {
  v.user = r.text();
  v.password = r.text();
  return true;
}

void write(PayloadWriter& w, const DeviceInfo& v) {
  w.text(v.name).text(v.family).text(v.serial).text(v.mac).u32(v.typeCode);
  w.u16(v.alarmInCount).u16(v.alarmOutCount).u16(v.diskCount);
  w.u16(v.analogCount).u16(v.firstAnalogChannel).u16(v.ipCount).u16(v.firstIpChannel);
  w.u16(v.audioCount);
}
bool read(PayloadReader& r, DeviceInfo& v) {
  v.name = r.text();
  v.family = r.text();
  v.serial = r.text();
  v.mac = r.text();
  v.typeCode = r.u32();
  v.alarmInCount = r.u16();
  v.alarmOutCount = r.u16();
  v.diskCount = r.u16();
  v.analogCount = r.u16();
  v.firstAnalogChannel = r.u16();
  v.ipCount = r.u16();
  v.firstIpChannel = r.u16();
  v.audioCount = r.u16();
  return true;
}

void write(PayloadWriter& w, const ChannelStream& v) { w.u32(v.channel).u8(v.substream).u8(v.kind); }
bool read(PayloadReader& r, ChannelStream& v) {
  v.channel = r.u32();
  v.substream = r.u8();
  v.kind = r.u8();
  return v.substream <= 1;
}

void write(PayloadWriter& w, const StreamRef& v) { w.u32(v.stream); }
bool read(PayloadReader& r, StreamRef& v) {
  v.stream = r.u32();
  return true;
}

void write(PayloadWriter& w, const PtzControl& v) {
  w.u32(v.channel).u8(static_cast<std::uint8_t>(v.action)).u8(v.stop).u8(v.speed);
}
bool read(PayloadReader& r, PtzControl& v) {
  v.channel = r.u32();
  const bool ok = readEnum(r, v.action, 1, kPtzActionLast);
  v.stop = r.u8();
  v.speed = r.u8();
  return ok;
}

void write(PayloadWriter& w, const PtzPreset& v) {
  w.u32(v.channel).u8(static_cast<std::uint8_t>(v.op)).u16(v.preset);
}
bool read(PayloadReader& r, PtzPreset& v) {
  v.channel = r.u32();
  const bool ok = readEnum(r, v.op, 1, 3);
  v.preset = r.u16();
  return ok;
}

void write(PayloadWriter& w, const PtzCruise& v) {
  w.u32(v.channel).u8(static_cast<std::uint8_t>(v.op)).u8(v.cruise).u8(v.point).u16(v.value);
}
bool read(PayloadReader& r, PtzCruise& v) {
  v.channel = r.u32();
  const bool ok = readEnum(r, v.op, 1, 6);
  v.cruise = r.u8();
  v.point = r.u8();
  v.value = r.u16();
  return ok;
}

void write(PayloadWriter& w, const PtzTrack& v) {
  w.u32(v.channel).u8(static_cast<std::uint8_t>(v.op));
}
bool read(PayloadReader& r, PtzTrack& v) {
  v.channel = r.u32();
  return readEnum(r, v.op, 1, 4);
}

void write(PayloadWriter& w, const PtzCommand& v) {
  w.u32(v.channel).i32(v.command).i32(v.value1).i32(v.value2).i32(v.value3).u8(v.stop);
}
bool read(PayloadReader& r, PtzCommand& v) {
  v.channel = r.u32();
  v.command = r.i32();
  v.value1 = r.i32();
  v.value2 = r.i32();
  v.value3 = r.i32();
  v.stop = r.u8();
  return true;
}

void write(PayloadWriter& w, const CruiseQuery& v) { w.u32(v.channel).u32(v.cruise); }
bool read(PayloadReader& r, CruiseQuery& v) {
  v.channel = r.u32();
  v.cruise = r.u32();
  return true;
}

void write(PayloadWriter& w, const CruiseList& v) {
  w.u16(static_cast<std::uint16_t>(v.points.size()));
  for (const auto& p : v.points) w.u8(p.preset).u8(p.dwell).u8(p.speed);
}
bool read(PayloadReader& r, CruiseList& v) {
  const std::uint16_t n = r.u16();
  if (n > 256) return false;
  v.points.resize(n);
  for (auto& p : v.points) {
    p.preset = r.u8();
    p.dwell = r.u8();
    p.speed = r.u8();
  }
  return true;
}

void write(PayloadWriter& w, const FindQuery& v) {
  w.u32(v.channel).u32(v.type);
  writeTime(w, v.start);
  writeTime(w, v.end);
}
bool read(PayloadReader& r, FindQuery& v) {
  v.channel = r.u32();
  v.type = r.u32();
  v.start = readTime(r);
  v.end = readTime(r);
  return true;
}

namespace {
void writeRefs(PayloadWriter& w, const FileRefs& v) { w.u32(v.ref1).u32(v.ref2).u8(v.ref3); }
void readRefs(PayloadReader& r, FileRefs& v) {
  v.ref1 = r.u32();
  v.ref2 = r.u32();
  v.ref3 = r.u8();
}
}  // namespace

void write(PayloadWriter& w, const FileEntry& v) {
  w.text(v.name).u32(v.channel);
  writeTime(w, v.start);
  writeTime(w, v.stop);
  w.u64(v.size).u32(v.type).u8(v.locked);
  writeRefs(w, v.refs);
}
bool read(PayloadReader& r, FileEntry& v) {
  v.name = r.text();
  v.channel = r.u32();
  v.start = readTime(r);
  v.stop = readTime(r);
  v.size = r.u64();
  v.type = r.u32();
  v.locked = r.u8();
  readRefs(r, v.refs);
  return true;
}

void write(PayloadWriter& w, const FindReply& v) {
  w.u8(static_cast<std::uint8_t>(v.status));
  write(w, v.entry);
}
bool read(PayloadReader& r, FindReply& v) {
  const bool ok = readEnum(r, v.status, 0, 4);
  return read(r, v.entry) && ok;
}

void write(PayloadWriter& w, const FileName& v) {
  w.text(v.name);
  writeRefs(w, v.refs);
}
bool read(PayloadReader& r, FileName& v) {
  v.name = r.text();
  readRefs(r, v.refs);
  return true;
}

void write(PayloadWriter& w, const TimeSpanQuery& v) {
  w.u32(v.channel);
  writeTime(w, v.start);
  writeTime(w, v.end);
}
bool read(PayloadReader& r, TimeSpanQuery& v) {
  v.channel = r.u32();
  v.start = readTime(r);
  v.end = readTime(r);
  return true;
}

void write(PayloadWriter& w, const PlayOpened& v) {
  w.u32(v.stream).u64(v.size);
  writeTime(w, v.start);
  writeTime(w, v.stop);
}
bool read(PayloadReader& r, PlayOpened& v) {
  v.stream = r.u32();
  v.size = r.u64();
  v.start = readTime(r);
  v.stop = readTime(r);
  return true;
}

void write(PayloadWriter& w, const PlayControl& v) {
  w.u32(v.stream).u8(static_cast<std::uint8_t>(v.action)).i32(v.value);
}
bool read(PayloadReader& r, PlayControl& v) {
  v.stream = r.u32();
  const bool ok = readEnum(r, v.action, 1, 7);
  v.value = r.i32();
  return ok;
}

void write(PayloadWriter& w, const TimeValue& v) { writeTime(w, v.time); }
bool read(PayloadReader& r, TimeValue& v) {
  v.time = readTime(r);
  return true;
}

void write(PayloadWriter& w, const ConfigQuery& v) { w.u32(v.command).u32(v.channel); }
bool read(PayloadReader& r, ConfigQuery& v) {
  v.command = r.u32();
  v.channel = r.u32();
  return true;
}

void write(PayloadWriter& w, const ConfigBlock& v) {
  w.u32(v.command).u32(v.channel).blob(v.bytes);
}
bool read(PayloadReader& r, ConfigBlock& v) {
  v.command = r.u32();
  v.channel = r.u32();
  v.bytes = r.blob();
  return true;
}

void write(PayloadWriter& w, const TalkSetting& v) {
  w.u32(v.setting).i32(v.encoding).i32(v.bitsPerSample).i32(v.sampleRate);
}
bool read(PayloadReader& r, TalkSetting& v) {
  v.setting = r.u32();
  v.encoding = r.i32();
  v.bitsPerSample = r.i32();
  v.sampleRate = r.i32();
  return true;
}

void write(PayloadWriter& w, const IoControl& v) { w.u32(v.kind).i32(v.a).i32(v.b); }
bool read(PayloadReader& r, IoControl& v) {
  v.kind = r.u32();
  v.a = r.i32();
  v.b = r.i32();
  return true;
}

namespace {
constexpr std::size_t kMaxAlarmSlots = 256;
}

void write(PayloadWriter& w, const AlarmEvent& v) {
  w.u32(v.message).i32(v.alarmType).i32(v.inputNumber);
  const auto slots = std::min(v.channels.size(), kMaxAlarmSlots);
  w.u16(static_cast<std::uint16_t>(slots));
  for (std::size_t i = 0; i < slots; ++i) w.i32(v.channels[i]);
  w.blob(v.outputs).blob(v.disks);
}
bool read(PayloadReader& r, AlarmEvent& v) {
  v.message = r.u32();
  v.alarmType = r.i32();
  v.inputNumber = r.i32();
  const std::uint16_t n = r.u16();
  if (n > kMaxAlarmSlots) return false;
  v.channels.resize(n);
  for (auto& c : v.channels) c = r.i32();
  v.outputs = r.blob();
  v.disks = r.blob();
  return v.outputs.size() <= kMaxAlarmSlots && v.disks.size() <= kMaxAlarmSlots;
}

void write(PayloadWriter& w, const DiscoveryProbe& v) { w.u32(kHelloMagic).text(v.family); }
bool read(PayloadReader& r, DiscoveryProbe& v) {
  const bool magic = r.u32() == kHelloMagic;
  v.family = r.text();
  return magic;
}

void write(PayloadWriter& w, const DiscoveryAnswer& v) {
  w.text(v.family).text(v.name).text(v.description).text(v.serial).text(v.mac);
  w.text(v.ipv4).text(v.mask).text(v.gateway).u32(v.typeCode).u16(v.port).text(v.typeText);
}
bool read(PayloadReader& r, DiscoveryAnswer& v) {
  v.family = r.text();
  v.name = r.text();
  v.description = r.text();
  v.serial = r.text();
  v.mac = r.text();
  v.ipv4 = r.text();
  v.mask = r.text();
  v.gateway = r.text();
  v.typeCode = r.u32();
  v.port = r.u16();
  v.typeText = r.text();
  return true;
}

void write(PayloadWriter& w, const RelayClient& v) { w.text(v.name).i32(v.mode).text(v.user); }
bool read(PayloadReader& r, RelayClient& v) {
  v.name = r.text();
  v.mode = r.i32();
  v.user = r.text();
  return true;
}

void write(PayloadWriter& w, const RelayToken& v) { w.u32(v.token); }
bool read(PayloadReader& r, RelayToken& v) {
  v.token = r.u32();
  return true;
}

void write(PayloadWriter& w, const RelayTarget& v) {
  w.u32(v.token).text(v.deviceId).u16(v.remotePort);
}
bool read(PayloadReader& r, RelayTarget& v) {
  v.token = r.u32();
  v.deviceId = r.text();
  v.remotePort = r.u16();
  return true;
}

void write(PayloadWriter& w, const RelayState& v) { w.u8(static_cast<std::uint8_t>(v.state)); }
bool read(PayloadReader& r, RelayState& v) {
  const std::uint8_t s = r.u8();
  v.state = static_cast<RelayDeviceState>(s);
  return s == 0 || s == 2 || s == 3;
}

}  // namespace qorv::wire
