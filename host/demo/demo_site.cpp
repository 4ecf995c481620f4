#include "demo_site.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "devsim/config.h"
#include "devsim/host_environment.h"
#include "devsim/site.h"
#include "failure.h"

namespace qorv::host::cli {

namespace {

namespace devsim = qorv::devsim;

// Length of the recording added to each device with a recording plan: the default site's
// files are ten minutes each, which would make each download take many seconds.
constexpr std::int64_t kShortRecordingSeconds = 30;

// The alarm raised on a device whose site description schedules none: motion on the
// first slot in the Brivane numbering.
constexpr std::int32_t kFallbackAlarmType = 3;

// Looked up among the variables that start() really set: its presence there is what device() takes
// as proof that the site has a P2P relay.
constexpr const char* kRelayVariable = "QORV_LINKPROXY_RELAY_PORT";

// Lists the analog channels first, then the IP channels. Each group counts up from its own first
// number, so the two ranges need not touch.
std::vector<std::uint32_t> deviceChannels(const devsim::DeviceSummary& d) {
  std::vector<std::uint32_t> channels;
  for (std::uint32_t i = 0; i < d.analogCount; ++i) channels.push_back(d.firstAnalogChannel + i);
  for (std::uint32_t i = 0; i < d.ipCount; ++i) channels.push_back(d.firstIpChannel + i);
  return channels;
}

// Adds a short recording on the first channel of every device with a recording plan and
// no short recording of its own, ending before the plan's first file begins (in the type
// of that file), so that the tour downloads seconds of video rather than minutes.
// Returns the names of the devices it added one to.
std::vector<std::string> addShortRecordings(devsim::SiteConfig& config) {
  // Works on the configuration, so it has to run before the site is started from it. The names are
  // kept because describe() later tells the user which devices were changed.
  std::vector<std::string> added;
  for (devsim::DeviceConfig& d : config.devices) {
    if (!d.recordingPlan || d.recordingPlan->hours == 0) continue;
    if (d.analogCount == 0 && d.ipCount == 0) continue;
    // A recording of exactly 30 s counts as short too, so a device that already has one is left as
    // it is.
    const bool hasShort = std::any_of(d.recordings.begin(), d.recordings.end(), [](const auto& r) {
      return r.stop - r.start <= kShortRecordingSeconds;
    });
    if (hasShort) continue;
    const devsim::RecordingPlan& plan = *d.recordingPlan;
    // How far back the plan can reach, in seconds: its hours plus the length of one more file. The
    // 64-bit casts keep the products from being computed in a narrower type.
    const std::int64_t planReach =
        std::int64_t(plan.hours) * 3600 + std::int64_t(plan.fileMinutes) * 60;
    devsim::RecordingConfig clip;
    clip.channel = d.analogCount > 0 ? d.firstAnalogChannel : d.firstIpChannel;
    clip.relative = true;
    // Times are seconds relative to now, hence negative. With a plan of 2 hours and 10-minute
    // files, planReach is 7200 + 600 = 7800, so the clip runs from -7890 to -7860 and ends a
    // minute before that reach.
    clip.start = -(planReach + 60 + kShortRecordingSeconds);
    clip.stop = clip.start + kShortRecordingSeconds;
    // A plan that lists no types gives type 0.
    clip.type = plan.types.empty() ? 0 : plan.types.front();
    d.recordings.push_back(clip);
    added.push_back(d.name);
  }
  return added;
}

// Text for the device table. Four analog channels from 1 and two IP channels from 33 give
// "channels 1-4, 33-34"; a single channel 1 gives "channel 1". The singular is chosen by the total
// of both groups, not by the number of ranges.
std::string channelsText(const devsim::DeviceSummary& d) {
  auto range = [](std::uint32_t first, std::uint32_t count) {
    return count == 1 ? std::to_string(first)
                      : std::to_string(first) + "-" + std::to_string(first + count - 1);
  };
  std::string text;
  if (d.analogCount) text = range(d.firstAnalogChannel, d.analogCount);
  if (d.ipCount) text += (text.empty() ? "" : ", ") + range(d.firstIpChannel, d.ipCount);
  if (text.empty()) return "no channels";
  return (d.analogCount + d.ipCount == 1 ? "channel " : "channels ") + text;
}

class DeviceProbe final : public TourSite {
 public:
  DeviceProbe(devsim::Site& site, std::string device, devsim::AlarmSpec alarm,
              std::vector<std::uint32_t> channels)
      : m_site(site),
        m_device(std::move(device)),
        m_alarm(std::move(alarm)),
        m_channels(std::move(channels)) {}

  bool raiseAlarm() override { return m_site.raiseAlarm(m_device, m_alarm); }

  // True when one channel last went to this preset and its pan, tilt and zoom equal the stored
  // values exactly. The preset must still be stored, so ask before deleting it: afterwards the
  // lookup finds nothing and the answer is false.
  bool atPreset(int preset) const override {
    for (std::uint32_t channel : m_channels) {
      const auto state = m_site.ptz(m_device, channel);
      // A channel without PTZ state is passed over, not treated as an error.
      if (!state || state->lastPreset != preset) continue;
      const auto stored = state->presets.find(static_cast<std::uint16_t>(preset));
      if (stored != state->presets.end() && stored->second[0] == state->pan &&
          stored->second[1] == state->tilt && stored->second[2] == state->zoom)
        return true;
    }
    return false;
  }

  bool runsCruise(int cruise) const override {
    for (std::uint32_t channel : m_channels) {
      const auto state = m_site.ptz(m_device, channel);
      if (state && state->runningCruise == cruise) return true;
    }
    return false;
  }

 private:
  devsim::Site& m_site;
  std::string m_device;
  devsim::AlarmSpec m_alarm;
  std::vector<std::uint32_t> m_channels;
};

}  // namespace

// Shared by all methods of DemoSite. start() fills it completely before the DemoSite exists, so
// the other methods can use site without checking it.
struct DemoSite::Impl {
  std::unique_ptr<devsim::Site> site;
  std::vector<devsim::HostVariable> variables;  // what was set
  // Keyed by device name and filled on demand by tourSite(). A probe stays at its address when
  // others are added, so references handed out earlier remain valid.
  std::map<std::string, std::unique_ptr<DeviceProbe>> probes;
  std::vector<std::string> shortened;  // devices given a short recording
};

DemoSite::DemoSite(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The probes refer to the site, so they are dropped before it stops. A TourSite reference from
// tourSite() must not be used after this point.
DemoSite::~DemoSite() {
  m_impl->probes.clear();
  if (m_impl->site) m_impl->site->stop();
}

std::unique_ptr<DemoSite> DemoSite::start() {
  devsim::SiteConfig config = devsim::defaultSiteConfig();
  // Ports and recordings are settled first, because the configuration is moved into the site on
  // start and can't be changed here afterwards.
  devsim::useFreePorts(config);
  auto impl = std::make_unique<Impl>();
  impl->shortened = addShortRecordings(config);
  std::string error;
  impl->site = devsim::Site::start(std::move(config), error);
  if (!impl->site)
    throw Failure(kExitCallFailed, "demo: the simulated site does not start: " + error,
                  Json{{"reason", error}});
  // Set before any plug-in is loaded, while no thread of ours reads the environment.
  for (const devsim::HostVariable& v : devsim::hostVariables(*impl->site)) {
    // Port 0 means the site doesn't offer this service. Such a variable is also left out of the
    // kept list, so device() sees no relay.
    if (v.port == 0) {
      ::unsetenv(v.name.c_str());  // a value from outside would lead to some other site
      continue;
    }
    ::setenv(v.name.c_str(), std::to_string(v.port).c_str(), 1);
    impl->variables.push_back(v);
  }
  return std::unique_ptr<DemoSite>(new DemoSite(std::move(impl)));
}

std::optional<DemoDevice> DemoSite::device(std::string_view family) const {
  const devsim::Site& site = *m_impl->site;
  for (const devsim::DeviceSummary& d : site.devices()) {
    if (d.family != family) continue;
    DemoDevice device;
    device.name = d.name;
    device.family = d.family;
    device.connection.port = d.port;
    for (const devsim::DeviceConfig& c : site.config().devices) {
      if (c.name != d.name || c.users.empty()) continue;
      device.connection.user = c.users.front().name;
      device.connection.password = c.users.front().password;
    }
    const auto& vars = m_impl->variables;
    if (std::any_of(vars.begin(), vars.end(),
                    [](const auto& v) { return v.name == kRelayVariable; })) {
      ConnectionOptions p2p = device.connection;
      p2p.address = d.serial;  // the device ID
      p2p.port = 0;
      p2p.p2p = true;
      device.p2p = p2p;
    } else {
      device.p2pWhyNot = "the site offers no P2P relay";
    }
    return device;
  }
  return std::nullopt;
}

TourSite& DemoSite::tourSite(const std::string& device) {
  // The lookup inserts an empty entry for a new name, which is filled below. Later calls for the
  // same device return the same probe.
  auto& probe = m_impl->probes[device];
  if (!probe) {
    devsim::Site& site = *m_impl->site;
    // The fallback holds unless the device has scheduled alarms; then the first of those replaces
    // it. A name the site doesn't know ends up with no channels, so its probe answers false to
    // both camera questions.
    devsim::AlarmSpec alarm = devsim::AlarmSpec::onChannels(kFallbackAlarmType, {0});
    std::vector<std::uint32_t> channels;
    for (const devsim::DeviceConfig& c : site.config().devices)
      if (c.name == device && !c.alarms.empty()) alarm = c.alarms.front().alarm;
    for (const devsim::DeviceSummary& d : site.devices())
      if (d.name == device) channels = deviceChannels(d);
    probe = std::make_unique<DeviceProbe>(site, device, std::move(alarm), std::move(channels));
  }
  return *probe;
}

std::vector<std::string> DemoSite::describe() const {
  const devsim::Site& site = *m_impl->site;
  std::vector<std::string> lines;
  lines.push_back("site \"" + site.config().name +
                  "\" (the simulator's default) started in this process on free loopback ports:");
  Table devices({{"device"}, {"family"}, {"address"}, {"user"}, {"channels"}});
  for (const devsim::DeviceSummary& d : site.devices()) {
    std::string user;
    for (const devsim::DeviceConfig& c : site.config().devices)
      if (c.name == d.name && !c.users.empty())
        user = c.users.front().name;  // names only: passwords are not printed
    devices.add({d.name, d.family, "127.0.0.1:" + std::to_string(d.port), user, channelsText(d)});
  }
  std::string table = devices.render();
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t nl = table.find('\n', at);
    lines.push_back("  " + table.substr(at, nl - at));
    at = nl == std::string::npos ? table.size() : nl + 1;
  }
  // One line per port, naming every variable that was set to it.
  std::vector<std::pair<std::uint16_t, std::string>> byPort;
  for (const devsim::HostVariable& v : m_impl->variables) {
    auto it = std::find_if(byPort.begin(), byPort.end(),
                           [&](const auto& p) { return p.first == v.port; });
    if (it == byPort.end())
      it = byPort.insert(byPort.end(),
                         {v.port, v.service + " 127.0.0.1:" + std::to_string(v.port) + " in "});
    else
      it->second += ", ";
    it->second += v.name;
  }
  for (const auto& [port, text] : byPort) lines.push_back("  " + text);
  for (const std::string& device : m_impl->shortened)
    for (const devsim::RecordingInfo& r : site.recordings(device))
      if (wire::toCivilSeconds(r.stop) - wire::toCivilSeconds(r.start) == kShortRecordingSeconds)
        lines.push_back("  " + device + " has " + r.name + " (" +
                        std::to_string(kShortRecordingSeconds) +
                        " s) added, so that the downloads stay short");
  return lines;
}

Json DemoSite::json() const {
  const devsim::Site& site = *m_impl->site;
  Json devices = Json::array();
  // Passed through its text form, so this code needs nothing from the simulator's JSON value
  // except dump().
  for (const devsim::DeviceSummary& d : site.devices())
    devices.push_back(Json::parse(devsim::toJson(d).dump()));
  Json variables = Json::object();
  for (const devsim::HostVariable& v : m_impl->variables) variables[v.name] = v.port;
  return Json{{"name", site.config().name},
              {"devices", std::move(devices)},
              {"discovery_port", site.discoveryPort()},
              {"variables", std::move(variables)}};
}

}  // namespace qorv::host::cli
