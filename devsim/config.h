// What a simulated site is made of: devices with their users, channels, recordings,
// scheduled alarms and faults. Read from JSON (see default_site.json for every field)
// or built in code by tests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::devsim {

struct UserConfig {
  std::string name;
  std::string password;
};

// One recorded file. Times are device-local civil seconds (qorv_wire/civil_time.h); with
// `relative` they count from the device clock at site start instead (negative = past).
struct RecordingConfig {
  std::string name;  // unique per device; made up from channel and start when empty
  std::uint32_t channel = 0;
  std::int64_t start = 0;
  std::int64_t stop = 0;
  bool relative = false;
  std::uint32_t type = 0;  // record type in the family's numbering
  bool locked = false;
};

// Fills every channel with back-to-back files that end at site start.
struct RecordingPlan {
  std::uint32_t hours = 0;
  std::uint32_t fileMinutes = 10;
  std::vector<std::uint32_t> types;  // cycled through file by file; empty = the first type
};

// An alarm as the device reports it.
struct AlarmSpec {
  std::uint32_t message = 0;           // the family's message kind; 0 = the family's default
  std::int32_t type = 0;               // alarm type in the family's numbering
  std::int32_t input = 0;              // alarm input number
  std::vector<std::int32_t> channels;  // per-channel state, slot by slot (0-based)
  std::vector<std::uint8_t> outputs;   // per alarm output

  // State 1 in each of the given slots.
  static AlarmSpec onChannels(std::int32_t type, std::initializer_list<int> slots,
                              std::uint32_t message = 0);
};

struct ScheduledAlarm {
  AlarmSpec alarm;
  std::uint32_t everyMs = 0;
  std::uint32_t firstMs = 0;  // delay of the first one; default everyMs
};

// A fault: how the device misbehaves on requests of one operation. The operation is a
// wire op name ("login", "live.open", "find.next", ...) or "*" for every one.
// Several fields may combine: the delay comes first, then drop / silent / error, and the
// stream settings apply to a stream the request opens.
struct FaultConfig {
  std::string op = "*";
  nlohmann::json match = nlohmann::json::object();  // request args that must be equal
  std::optional<std::uint32_t> error;  // refuse with this status (the SDK's error number)
  std::uint32_t delayMs = 0;           // answer late
  bool drop = false;                   // close the connection instead of answering
  bool silent = false;                 // never answer
  bool stall = false;                  // streams: nothing after `stallAfterBlocks` blocks
  std::uint32_t stallAfterBlocks = 0;
  std::uint32_t notReady = 0;              // searches: "not ready" this many times first
  std::vector<std::int32_t> badPositions;  // downloads: progress values reported first
  // Junk instead of a proper answer: "wire" bytes that are no frame, "oversize" a frame
  // header above the wire's size limit, "media" a stream the request opens carries junk
  // blocks (noise, a broken media header, one claiming an oversize payload) between its data.
  std::string garbage;
  std::uint32_t garbageEvery = 0;  // "media": a junk block after every this many data blocks
                                   // (0 = 8); given alone it means "media"
  std::uint32_t startFrame = 0;    // recordings: the video starts this many frames into its
                                   // loop, so the first frames are not key frames
  std::int32_t times = -1;         // requests it affects; -1 = all

  nlohmann::json toJson() const;
};

// Video for a device's recordings from an H.264 file instead of the built-in fixture:
// Annex B with an access unit delimiter before every picture, starting on an IDR frame
// (as devsim/media/make-fixture.sh makes them), looped like the built-in one.
struct VideoFileConfig {
  std::string file;
  std::uint16_t width = 0;  // the picture size the file holds, as the stream reports it
  std::uint16_t height = 0;
};

struct DeviceConfig {
  std::string name;
  std::string family = "brivane";
  std::string serial;        // device ID; made up from the name when empty
  std::string mac;           // made up when empty
  std::string description;   // discovery text; the name when empty
  std::uint16_t port = 0;    // TCP on 127.0.0.1; 0 = any free port
  bool portMayMove = false;  // `port` is a wish: when it is taken, any free one (Site::movedPorts)
  std::uint32_t typeCode = 0;
  std::string typeText;          // type as discovery reports it; the family's text when empty
  std::string discoveryAddress;  // address discovery reports; "127.0.0.1" when empty
  std::vector<UserConfig> users;
  std::uint32_t lockAfter = 0;     // wrong passwords in a row that lock a user; 0 = never
  std::uint32_t lockSeconds = 60;  // how long a lock lasts
  std::uint32_t maxSessions = 16;  // logged-in sessions at once
  std::uint16_t analogCount = 0;
  std::uint16_t firstAnalogChannel = 1;  // the family's first channel unless given
  std::uint16_t ipCount = 0;
  std::uint16_t firstIpChannel = 33;
  std::uint16_t alarmInputs = 0;
  std::uint16_t alarmOutputs = 0;
  std::uint16_t audioChannels = 0;
  std::uint16_t disks = 0;
  std::int64_t clockOffset = 0;       // seconds the device clock runs ahead of the host's
  std::uint32_t searchReadyMs = 100;  // searches answer "not ready" this long
  double livePace = 1.0;              // live frames per real-time frame; 0 = as fast as possible
  double downloadPace = 32.0;         // download speed in multiples of real time; 0 = unlimited
  double playbackPace = 1.0;          // playback speed in multiples of real time; 0 = unlimited
  std::optional<VideoFileConfig> recordingVideo;  // absent: the built-in main-stream fixture
  bool discoverable = true;
  std::vector<RecordingConfig> recordings;
  std::optional<RecordingPlan> recordingPlan;
  std::vector<ScheduledAlarm> alarms;
  std::vector<FaultConfig> faults;
};

struct SiteConfig {
  std::string name = "site";
  std::optional<std::uint16_t> discoveryPort;  // UDP; absent = no discovery, 0 = free port
  // A second discovery responder, where the Calmoth SDK probes; absent = none.
  std::optional<std::uint16_t> calmothDiscoveryPort;
  std::optional<std::uint16_t> controlPort;  // TCP control channel; absent = none
  // The P2P relay (TCP): devices reachable by device ID; absent = none, 0 = free port.
  std::optional<std::uint16_t> relayPort;
  std::vector<FaultConfig>
      relayFaults;  // ops relay.register, relay.state, relay.open, relay.connect
  // The site's io threads. More do not serve more: every post to an idle one is a wake-up,
  // and at real-time pace the site's CPU grows with its thread count.
  unsigned threads = 2;
  std::vector<DeviceConfig> devices;
  // Service ports that are wishes rather than demands: one that is taken is replaced by
  // any free port, and Site::movedPorts says so. (A device's own: DeviceConfig::portMayMove.)
  // Not read from site files: the program sets them for the ports it remembers.
  struct MovablePorts {
    bool discovery = false, calmothDiscovery = false, control = false, relay = false;
  } movablePorts;
};

// Parses a site description. Unknown fields are errors, so typos do not pass silently.
// An error begins with the line and column it concerns: "12:5: devices[1]: ...".
std::optional<SiteConfig> parseSiteConfig(std::string_view json, std::string& error);
std::optional<FaultConfig> parseFault(const nlohmann::json& json, std::string& error);
// An alarm for `device` (fields as a site file's alarm, less the schedule); nothing and
// `error` set when it is malformed, or ("alarm refused: ...") when it could have no effect.
std::optional<AlarmSpec> parseAlarm(const nlohmann::json& json, const DeviceConfig& device,
                                    std::string& error);

// Takes the first of `faults` that shapes a request of `op` with `args` (its op or "*",
// its match fields equal), counting its times down and dropping it when they run out.
std::optional<FaultConfig> takeFault(std::vector<FaultConfig>& faults, std::string_view op,
                                     const nlohmann::json& args);

// The embedded default site.
std::string_view defaultSiteJson();
SiteConfig defaultSiteConfig();

// The type text a device of `family` reports when its configuration gives none.
std::string defaultTypeText(std::string_view family, std::uint32_t typeCode);

// Sets every port of the site (devices, discovery, control, relay) to 0: any free port.
void useFreePorts(SiteConfig& config);

}  // namespace qorv::devsim
