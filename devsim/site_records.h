// The plain records a site hands out (devices, recordings, PTZ and talk state, streams,
// moved ports) and their machine-readable forms: what tests and the program read, apart
// from the Site that makes them, so the simulator's own parts can use them alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devsim/request_log.h"
#include "qorv_wire/civil_time.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

struct DeviceSummary {
  std::string name;
  std::string family;
  std::string serial;
  std::string mac;
  std::uint32_t typeCode = 0;
  std::string typeText;
  std::uint16_t port = 0;
  std::vector<std::string> users;
  std::uint16_t analogCount = 0, firstAnalogChannel = 0, ipCount = 0, firstIpChannel = 0;
};

// A recording as search reports it: the size is exactly what a download delivers.
struct RecordingInfo {
  std::string name;
  std::uint32_t channel = 0;
  wire::DateTime start;
  wire::DateTime stop;
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  wire::FileRefs refs;  // the device's own references, as search reports them
};

// Pan/tilt/zoom state of one channel, as a test sees it.
struct PtzState {
  std::map<wire::PtzAction, std::uint8_t> moving;  // running movements and their speed
  std::int64_t pan = 0, tilt = 0, zoom = 0, focus = 0, iris = 0;  // integrated movement
  bool light = false;
  bool wiper = false;
  std::map<std::uint16_t, std::array<std::int64_t, 3>> presets;    // preset -> pan, tilt, zoom
  std::uint16_t lastPreset = 0;                                    // last preset gone to
  std::map<std::uint8_t, std::vector<wire::CruisePoint>> cruises;  // cruise -> points
  std::uint8_t runningCruise = 0;
  bool trackRecording = false;
  bool trackRunning = false;
  std::vector<wire::PtzAction> track;  // movements recorded into the track
};

struct TalkStats {
  bool active = false;
  std::uint64_t blocksIn = 0;  // audio blocks received from clients
  std::uint64_t bytesIn = 0;
  std::uint64_t blocksOut = 0;  // audio blocks sent to clients
  // Talk settings a client made (talk.setting): enabled, and the last format given.
  bool enabled = false;
  std::int32_t encoding = 0, bitsPerSample = 0, sampleRate = 0;
};

// A stream a device has open, as a test sees it: what it has handed to the connection.
struct StreamSent {
  std::uint64_t session = 0;  // connection number within the site
  std::uint32_t stream = 0;   // the device's stream id within the session
  std::string kind;           // "live", "playback", "download", "talk"
  std::uint32_t channel = 0;
  bool substream = false;
  std::uint64_t blocks = 0;  // stream data frames sent, the stream head included
  std::uint64_t bytes = 0;   // their payload bytes
};

// A listener that could not have the port it wished for (taken by another socket) and
// listens on another one.
struct MovedPort {
  std::string listener;  // "device camera", "discovery", "Calmoth discovery", "relay", "control"
  std::uint16_t wanted = 0;
  std::uint16_t got = 0;
};

// Machine-readable forms, as the program and the control channel print them.
nlohmann::json toJson(const DeviceSummary& device);
nlohmann::json toJson(const LogEntry& entry);

}  // namespace qorv::devsim
