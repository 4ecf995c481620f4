// A running simulated site: every device listening on its own loopback port, the
// discovery responder and the control channel, all served by the site's own threads.
//
// Threads: every method may be called from any thread. stop() (and the destructor)
// closes every connection and joins the site's threads; after it returns nothing of the
// site runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"
#include "devsim/request_log.h"
#include "devsim/site_records.h"
#include "qorv_wire/civil_time.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

// The name of the site's threads, so that profiles and benchmarks tell them apart.
inline constexpr const char* kSiteThreadName = "devsim-io";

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
