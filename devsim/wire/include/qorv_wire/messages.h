// What travels in the payloads: a small generic request set that every SDK stand-in
// maps its own calls onto, and the records devices push (alarms, discovery answers).
//
// Codes inside (error numbers, record types, type codes, alarm message kinds) belong to
// the device's family: a device answers in the numbering of its family's SDK, and the
// stand-in hands them on. The protocol itself stays the same for every family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_wire/civil_time.h"
#include "qorv_wire/codec.h"
#include "qorv_wire/payload.h"

namespace qorv::wire {

// ---- Requests ----------------------------------------------------------------------
// The numbers on the wire. What each op carries, and who sends it: kOpTable in ops.h.
enum class Op : std::uint16_t {
  none = 0,
  login = 1,
  logout = 2,
  alarmSubscribe = 3,
  alarmUnsubscribe = 4,
  liveOpen = 10,
  liveClose = 11,
  keyFrame = 12,
  talkOpen = 20,  // audio both ways on the stream it opens
  talkClose = 21,
  talkSetting = 22,
  ptzControl = 30,
  ptzPreset = 31,
  ptzCruise = 32,
  ptzTrack = 33,
  ptzGetCruise = 34,
  ptzCommand = 35,  // a command in the family's own numbering
  findOpen = 40,    // answers with the search id in a StreamRef
  findNext = 41,
  findClose = 42,
  playByName = 50,
  playByTime = 51,
  playControl = 52,
  playClose = 53,
  downloadOpen = 54,
  downloadClose = 55,
  timeSet = 60,
  timeGet = 61,
  configGet = 62,
  configSet = 63,
  ioControl = 64,
  stateGet = 65,      // a state block, read only
  reportAnswer = 66,  // the answer to a device's report request
  // The P2P relay (a site service, not a device): a client registers on a control
  // connection; channels and pipes are connections of their own (see relay.h).
  relayRegister = 70,
  relayState = 71,
  relayOpen = 72,     // may the client reach the device?
  relayConnect = 73,  // then raw bytes to and from the device
};

// Names used in request logs, fault settings and the control channel (ops.h declares
// them with the rest of each op).
std::string_view opName(Op op);
std::optional<Op> opFromName(std::string_view name);

// Response status: 0 is success; anything else is an error number of the device's family.
inline constexpr std::uint32_t kStatusOk = 0;

// ---- Records -----------------------------------------------------------------------
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string peer;  // free text for logs
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloAck {
  std::uint16_t version = kProtocolVersion;
  std::string family;
  std::string device;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct Bye {
  std::string reason;
  friend bool operator==(const Bye&, const Bye&) = default;
};

struct Credentials {
  std::string user;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct DeviceInfo {
  std::string name;
  std::string family;
  std::string serial;
  std::string mac;
  std::uint32_t typeCode = 0;
  std::uint16_t alarmInCount = 0;
  std::uint16_t alarmOutCount = 0;
  std::uint16_t diskCount = 0;
  std::uint16_t analogCount = 0;
  std::uint16_t firstAnalogChannel = 0;
  std::uint16_t ipCount = 0;
  std::uint16_t firstIpChannel = 0;
  std::uint16_t audioCount = 0;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct ChannelStream {
  std::uint32_t channel = 0;
  std::uint8_t substream = 0;  // 0 main, 1 sub
  std::uint8_t kind = 0;       // the SDK's own stream kind, for the record
  friend bool operator==(const ChannelStream&, const ChannelStream&) = default;
};

struct StreamRef {
  std::uint32_t stream = 0;
  friend bool operator==(const StreamRef&, const StreamRef&) = default;
};

enum class PtzAction : std::uint8_t {
  tiltUp = 1,
  tiltDown,
  panLeft,
  panRight,
  upLeft,
  upRight,
  downLeft,
  downRight,
  zoomIn,
  zoomOut,
  focusNear,
  focusFar,
  irisOpen,
  irisClose,
  autoPan,
  light,  // auxiliary switches: stop = 0 switches on, 1 off
  wiper,
};
inline constexpr std::uint8_t kPtzActionLast = static_cast<std::uint8_t>(PtzAction::wiper);
std::string_view ptzActionName(PtzAction action);

struct PtzControl {
  std::uint32_t channel = 0;
  PtzAction action = PtzAction::tiltUp;
  std::uint8_t stop = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const PtzControl&, const PtzControl&) = default;
};

enum class PresetOp : std::uint8_t { set = 1, clear = 2, go = 3 };
struct PtzPreset {
  std::uint32_t channel = 0;
  PresetOp op = PresetOp::set;
  std::uint16_t preset = 0;
  friend bool operator==(const PtzPreset&, const PtzPreset&) = default;
};

enum class CruiseOp : std::uint8_t {
  setPreset = 1,  // value: preset of the point
  setDwell = 2,   // value: dwell seconds
  setSpeed = 3,   // value: speed
  removePoint = 4,
  run = 5,
  stop = 6,
};
struct PtzCruise {
  std::uint32_t channel = 0;
  CruiseOp op = CruiseOp::run;
  std::uint8_t cruise = 0;
  std::uint8_t point = 0;
  std::uint16_t value = 0;
  friend bool operator==(const PtzCruise&, const PtzCruise&) = default;
};

enum class TrackOp : std::uint8_t { startRecord = 1, stopRecord = 2, run = 3, stop = 4 };
struct PtzTrack {
  std::uint32_t channel = 0;
  TrackOp op = TrackOp::run;
  friend bool operator==(const PtzTrack&, const PtzTrack&) = default;
};

// A PTZ command as the SDK numbers it; the device's family interprets it.
struct PtzCommand {
  std::uint32_t channel = 0;
  std::int32_t command = 0;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  std::int32_t value3 = 0;
  std::uint8_t stop = 0;
  friend bool operator==(const PtzCommand&, const PtzCommand&) = default;
};

struct CruiseQuery {
  std::uint32_t channel = 0;
  std::uint32_t cruise = 0;
  friend bool operator==(const CruiseQuery&, const CruiseQuery&) = default;
};
struct CruisePoint {
  std::uint8_t preset = 0;
  std::uint8_t dwell = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const CruisePoint&, const CruisePoint&) = default;
};
struct CruiseList {
  std::vector<CruisePoint> points;  // in point order
  friend bool operator==(const CruiseList&, const CruiseList&) = default;
};

struct FindQuery {
  std::uint32_t channel = 0;
  std::uint32_t type = 0;  // the family's record type; its "any" code matches all
  DateTime start;
  DateTime end;
  friend bool operator==(const FindQuery&, const FindQuery&) = default;
};

// The device's own references of a recorded file (where it keeps it); a client hands
// them back unchanged when it asks for the file.
struct FileRefs {
  std::uint32_t ref1 = 0;
  std::uint32_t ref2 = 0;
  std::uint8_t ref3 = 0;
  bool empty() const { return ref1 == 0 && ref2 == 0 && ref3 == 0; }
  friend bool operator==(const FileRefs&, const FileRefs&) = default;
};

struct FileEntry {
  std::string name;
  std::uint32_t channel = 0;
  DateTime start;
  DateTime stop;
  std::uint64_t size = 0;
  std::uint32_t type = 0;
  std::uint8_t locked = 0;
  FileRefs refs{};
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

enum class FindStatus : std::uint8_t {
  found = 0,      // entry holds the next file
  searching = 1,  // not ready yet; ask again
  none = 2,       // the search matched nothing
  noMore = 3,     // every file was handed out
  failed = 4,
};
struct FindReply {
  FindStatus status = FindStatus::failed;
  FileEntry entry;
  friend bool operator==(const FindReply&, const FindReply&) = default;
};

struct FileName {
  std::string name;
  FileRefs refs{};  // empty: the name alone names the file
  friend bool operator==(const FileName&, const FileName&) = default;
};
struct TimeSpanQuery {
  std::uint32_t channel = 0;
  DateTime start;
  DateTime end;
  friend bool operator==(const TimeSpanQuery&, const TimeSpanQuery&) = default;
};
struct PlayOpened {
  std::uint32_t stream = 0;
  std::uint64_t size = 0;  // bytes of the recording (downloads: exactly what will come)
  DateTime start;
  DateTime stop;
  friend bool operator==(const PlayOpened&, const PlayOpened&) = default;
};

enum class PlayAction : std::uint8_t {
  start = 1,
  pause = 2,
  resume = 3,
  faster = 4,
  slower = 5,
  setPosition = 6,  // value: percent 0..100 of the recording
  normal = 7,
};
struct PlayControl {
  std::uint32_t stream = 0;
  PlayAction action = PlayAction::start;
  std::int32_t value = 0;
  friend bool operator==(const PlayControl&, const PlayControl&) = default;
};

struct TimeValue {
  DateTime time;
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};

struct ConfigQuery {
  std::uint32_t command = 0;
  std::uint32_t channel = 0;
  friend bool operator==(const ConfigQuery&, const ConfigQuery&) = default;
};
struct ConfigBlock {
  std::uint32_t command = 0;
  std::uint32_t channel = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ConfigBlock&, const ConfigBlock&) = default;
};

struct TalkSetting {
  std::uint32_t setting = 0;  // the SDK's setting number
  std::int32_t encoding = 0;
  std::int32_t bitsPerSample = 0;
  std::int32_t sampleRate = 0;
  friend bool operator==(const TalkSetting&, const TalkSetting&) = default;
};

struct IoControl {
  std::uint32_t kind = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
  friend bool operator==(const IoControl&, const IoControl&) = default;
};

// Pushed to every session that subscribed to alarms.
struct AlarmEvent {
  std::uint32_t message = 0;  // the family's message kind
  std::int32_t alarmType = 0;
  std::int32_t inputNumber = 0;
  std::vector<std::int32_t> channels;  // per-channel state, slot i = i-th channel of the record
  std::vector<std::uint8_t> outputs;   // per alarm output
  std::vector<std::uint8_t> disks;     // per disk
  friend bool operator==(const AlarmEvent&, const AlarmEvent&) = default;
};

struct DiscoveryProbe {
  std::string family;  // answers come only from devices of this family
  friend bool operator==(const DiscoveryProbe&, const DiscoveryProbe&) = default;
};
struct DiscoveryAnswer {
  std::string family;
  std::string name;
  std::string description;
  std::string serial;
  std::string mac;
  std::string ipv4;
  std::string mask;
  std::string gateway;
  std::uint32_t typeCode = 0;
  std::uint16_t port = 0;
  std::string typeText{};  // the device's type as text ("NVR", "IPC", ...)
  friend bool operator==(const DiscoveryAnswer&, const DiscoveryAnswer&) = default;
};

// The relay: a client's registration, the token that names it afterwards, the device a
// request is about and the device's state as the relay sees it.
struct RelayClient {
  std::string name;
  std::int32_t mode = 0;
  std::string user;
  friend bool operator==(const RelayClient&, const RelayClient&) = default;
};
struct RelayToken {
  std::uint32_t token = 0;
  friend bool operator==(const RelayToken&, const RelayToken&) = default;
};
struct RelayTarget {
  std::uint32_t token = 0;
  std::string deviceId;
  std::uint16_t remotePort = 0;
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};
enum class RelayDeviceState : std::uint8_t { unknown = 0, unreachable = 2, reachable = 3 };
struct RelayState {
  RelayDeviceState state = RelayDeviceState::unknown;
  friend bool operator==(const RelayState&, const RelayState&) = default;
};

// ---- Encoding ----------------------------------------------------------------------
// Every record above; each has write() and read(), made from its fields (message_fields.h).
#define QORV_WIRE_RECORDS(X) \
  X(Hello)                   \
  X(HelloAck)                \
  X(Bye)                     \
  X(Credentials)             \
  X(DeviceInfo)              \
  X(ChannelStream)           \
  X(StreamRef)               \
  X(PtzControl)              \
  X(PtzPreset)               \
  X(PtzCruise)               \
  X(PtzTrack)                \
  X(PtzCommand)              \
  X(CruiseQuery)             \
  X(CruiseList)              \
  X(FindQuery)               \
  X(FileEntry)               \
  X(FindReply)               \
  X(FileName)                \
  X(TimeSpanQuery)           \
  X(PlayOpened)              \
  X(PlayControl)             \
  X(TimeValue)               \
  X(ConfigQuery)             \
  X(ConfigBlock)             \
  X(TalkSetting)             \
  X(IoControl)               \
  X(AlarmEvent)              \
  X(DiscoveryProbe)          \
  X(DiscoveryAnswer)         \
  X(RelayClient)             \
  X(RelayToken)              \
  X(RelayTarget)             \
  X(RelayState)

#define QORV_WIRE_RECORD(T)                 \
  void write(PayloadWriter& w, const T& v); \
  bool read(PayloadReader& r, T& v);
QORV_WIRE_RECORDS(QORV_WIRE_RECORD)
#undef QORV_WIRE_RECORD

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  PayloadWriter w;
  write(w, value);
  return w.take();
}

// Nothing when the payload is short or a field is out of range. Trailing bytes are
// accepted, so a newer peer may append fields.
template <class T>
std::optional<T> decode(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  T value{};
  if (!read(r, value) || !r.ok()) return std::nullopt;
  return value;
}

}  // namespace qorv::wire
