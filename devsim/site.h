// A running simulated site: every device listening on its own loopback port, the
// discovery responder and the control channel, all served by the site's own threads.
//
// Threads: every method may be called from any thread. stop() (and the destructor)
// closes every connection and joins the site's threads; after it returns nothing of the
// site runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"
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
  std::map<std::uint16_t, std::array<std::int64_t, 3>> presets;  // preset -> pan, tilt, zoom
  std::uint16_t lastPreset = 0;                                   // last preset gone to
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

class Site {
 public:
  // Starts a site; nothing and `error` set when the description is invalid or a port
  // cannot be opened.
  static std::unique_ptr<Site> start(SiteConfig config, std::string& error);
  static std::unique_ptr<Site> startJson(std::string_view json, std::string& error,
                                         bool freePorts = false);
  static std::unique_ptr<Site> startDefault(std::string& error, bool freePorts = true);

  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  void stop();

  // ---- Where things are ----
  std::vector<DeviceSummary> devices() const;
  std::uint16_t port(std::string_view device) const;  // 0 when unknown
  std::uint16_t discoveryPort() const;                // 0 when there is no responder
  std::uint16_t calmothDiscoveryPort() const;         // 0 when there is no such responder
  std::uint16_t controlPort() const;                  // 0 when there is no control channel
  std::uint16_t relayPort() const;                    // 0 when there is no relay
  const SiteConfig& config() const;
  // Listeners whose port was a wish (DeviceConfig::portMayMove, SiteConfig::movablePorts)
  // and was taken, in the order they were opened.
  const std::vector<MovedPort>& movedPorts() const;

  // ---- Making things happen (false: no such device) ----
  bool raiseAlarm(std::string_view device, const AlarmSpec& alarm);
  bool addFault(std::string_view device, FaultConfig fault);
  bool clearFaults(std::string_view device);
  bool dropConnections(std::string_view device);
  // Offline: the port refuses connections and every session is dropped.
  bool setOnline(std::string_view device, bool online);
  // Faults of the relay (ops relay.register, relay.state, relay.open, relay.connect);
  // `match` may name {"device": id} or {"client": name}. False: the site has no relay.
  bool addRelayFault(FaultConfig fault);
  void clearRelayFaults();
  // Replaces a stored setting or state block as it is (any size), for tests.
  bool setSetting(std::string_view device, std::uint32_t command, std::uint32_t channel,
                  std::vector<std::uint8_t> bytes);
  bool setState(std::string_view device, std::uint32_t kind, std::vector<std::uint8_t> bytes);

  // ---- What happened ----
  RequestLog& log();
  std::optional<PtzState> ptz(std::string_view device, std::uint32_t channel) const;
  std::optional<wire::DateTime> clock(std::string_view device) const;
  std::optional<TalkStats> talk(std::string_view device) const;
  std::vector<RecordingInfo> recordings(std::string_view device) const;
  std::optional<std::vector<std::uint8_t>> setting(std::string_view device, std::uint32_t command,
                                                   std::uint32_t channel) const;
  std::optional<std::vector<std::uint8_t>> state(std::string_view device, std::uint32_t kind) const;
  std::size_t sessions(std::string_view device) const;  // logged-in sessions
  // Streams open at the device (from their open to their close, the logout or the end of
  // the connection), in the order they were opened.
  std::vector<StreamSent> openStreams(std::string_view device) const;

  struct Impl;

 private:
  explicit Site(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv::devsim
