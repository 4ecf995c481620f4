/*
 * Runs a site of simulated devices in one process, together with its optional discovery, relay and
 * control services. Site::start() builds the devices from the config, starts the threads that run
 * the shared io context, opens the listeners and sets `ready` last. From then on a site is driven
 * two ways: JSON commands from the control server go to Impl::command(), and C++ callers use the
 * Site methods, which look a device up by name and forward to it. Both work on the same Impl,
 * which holds the devices, the services and the request log in `core`. stop() closes everything
 * and joins the threads; it has to finish before Impl is destroyed.
 */
#include "devsim/site.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "device.h"
#include "reach.h"
#include "relay.h"
#include "responders.h"

namespace qorv::devsim {

using nlohmann::json;

// The address is fixed to loopback, whatever the device's own config says.
json toJson(const DeviceSummary& d) {
  return {{"name", d.name},
          {"family", d.family},
          {"serial", d.serial},
          {"mac", d.mac},
          {"typeCode", d.typeCode},
          {"typeText", d.typeText},
          {"address", "127.0.0.1"},
          {"port", d.port},
          {"users", d.users},
          {"analogChannels", d.analogCount},
          {"firstAnalogChannel", d.firstAnalogChannel},
          {"ipChannels", d.ipCount},
          {"firstIpChannel", d.firstIpChannel}};
}

// Seconds since the start are rounded to milliseconds: 1.23456 becomes 1235 after scaling and
// rounding, then 1.235.
json toJson(const LogEntry& e) {
  return {{"seq", e.seq},
          {"time", e.isoTime()},
          {"sinceStart", std::round(e.sinceStart * 1000) / 1000},
          {"device", e.device},
          {"session", e.session},
          {"op", e.op},
          {"args", e.args},
          {"status", e.status},
          {"fault", e.fault}};
}

// Member order matters: devices and services are built on `core`, and members are destroyed in
// reverse, so `core` has to stay declared above them. The threads must already be joined by then,
// because destroying a joinable std::thread ends the process.
struct Site::Impl {
  SiteConfig config;
  SiteCore core;
  // Keeps io.run() from returning while nothing is pending; stop() resets it so that the threads
  // can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::shared_ptr<Device>> devices;
  std::shared_ptr<DiscoveryResponder> discovery;
  std::shared_ptr<DiscoveryResponder> calmothDiscovery;
  std::shared_ptr<ControlServer> control;
  std::shared_ptr<Relay> relay;
  // Filled by Site::start() before the Site is handed out, and not changed afterwards.
  std::vector<MovedPort> moved;
  // Set once every listener is open: the control channel may be open before the devices
  // and answers no command until then.
  std::atomic<bool> ready{false};

  std::mutex stopMutex;  // serialises stop()
  // Guarded by stopMutex.
  bool stopped = false;
  std::vector<std::thread> threads;
  std::mutex exitMutex;  // guards running
  std::condition_variable exited;
  // Threads still inside io.run(). Set before the first thread exists, so that write needs no
  // lock.
  unsigned running = 0;

  // Linear search by exact name. If two devices share a name, the earlier one in the config wins
  // and the later cannot be reached by name. Null when there is no match.
  std::shared_ptr<Device> find(std::string_view name) const {
    for (const auto& d : devices)
      if (d->config().name == name) return d;
    return nullptr;
  }

  void startThreads(unsigned count) {
    // Must come before the threads: without the guard, run() would return at once on a context
    // that has no work yet.
    work.emplace(core.io.get_executor());
    running = count;
    for (unsigned i = 0; i < count; ++i)
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), kSiteThreadName);
        core.io.run();
        // Counting down under the lock keeps stop() from missing the wake-up between testing
        // `running` and going to sleep.
        std::lock_guard lock(exitMutex);
        --running;
        exited.notify_all();
      });
  }

  // Joins the pool's threads, so it must be called from outside them; a thread cannot join itself.
  // A second caller waits on stopMutex until the first is done, then returns without doing
  // anything.
  void stop() {
    std::lock_guard lock(stopMutex);
    if (stopped) return;
    stopped = true;
    for (const auto& d : devices) d->shutdown();
    if (discovery) discovery->close();
    if (calmothDiscovery) calmothDiscovery->close();
    if (control) control->close();
    if (relay) relay->close();
    // With every socket and timer closed the threads run out of work and return;
    // whatever still hangs on after a grace period is cut short.
    work.reset();
    {
      // The wait releases exitMutex so that leaving threads can count themselves down. The scope
      // must end before the joins: after a timeout the remaining threads still need this mutex,
      // and joining while holding it would deadlock.
      std::unique_lock exitLock(exitMutex);
      // io.stop() only keeps further handlers from running. A handler already under way still has
      // to return before join() can.
      if (!exited.wait_for(exitLock, std::chrono::seconds(5), [&] { return running == 0; }))
        core.io.stop();
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }

  json command(const json& cmd);
  json status() const;
  json logEntries(const json& cmd) const;
};

namespace {

json faultList(const std::vector<FaultConfig>& faults) {
  json list = json::array();
  for (const auto& f : faults) list.push_back(f.toJson());
  return list;
}

// A log filter's op: a name, or a prefix followed by "*" ("live.*").
bool opMatches(std::string_view filter, std::string_view op) {
  // Has to come first, as back() on an empty view is undefined.
  if (filter.empty()) return true;
  // "live.*" compares the first five characters, "live.", so "live.start" matches and "live" does
  // not. A lone "*" leaves an empty prefix and matches every op.
  if (filter.back() == '*')
    return op.substr(0, filter.size() - 1) == filter.substr(0, filter.size() - 1);
  return op == filter;
}

}  // namespace

// The site's devices with their online state, logged-in sessions and armed faults.
json Site::Impl::status() const {
  json list = json::array();
  for (const auto& d : devices) {
    json entry = toJson(d->summary());
    entry["online"] = d->online();
    entry["sessions"] = d->loggedInSessions();
    entry["faults"] = faultList(d->faults());
    list.push_back(std::move(entry));
  }
  // A port of 0 means that the site does not have that service.
  json out{{"ok", true},
           {"site", config.name},
           {"devices", list},
           {"discoveryPort", discovery ? discovery->port() : 0},
           {"calmothDiscoveryPort", calmothDiscovery ? calmothDiscovery->port() : 0},
           {"controlPort", control ? control->port() : 0},
           {"relayPort", relay ? relay->port() : 0}};
  if (relay) out["relayFaults"] = faultList(relay->faults());
  return out;
}

// The last `last` entries (50 unless given) of one device and op, each filter optional.
json Site::Impl::logEntries(const json& cmd) const {
  // A missing key and a value that is not a string both give "", which means no filter.
  const auto text = [&](const char* key) {
    const auto it = cmd.find(key);
    return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string device = text("device");
  const std::string op = text("op");
  // The relay logs under a name of its own without being in `devices`, so it is let through before
  // the lookup.
  if (!device.empty() && device != Relay::kLogName && !find(device))
    return {{"ok", false}, {"error", "no device called \"" + device + "\""}};
  const auto last = cmd.find("last");
  // Refuses -1, 2.5 and "5" alike. 0 is accepted and gives an empty list.
  if (last != cmd.end() && !last->is_number_unsigned())
    return {{"ok", false}, {"error", "last must be a whole number"}};
  const std::size_t count = last != cmd.end() ? last->get<std::size_t>() : 50;
  std::vector<LogEntry> matching;
  for (auto& e : core.log.entries())
    if ((device.empty() || e.device == device) && opMatches(op, e.op))
      matching.push_back(std::move(e));
  json list = json::array();
  // Skips all but the newest `count` matches, oldest of them first: 120 matches with a count of 50
  // start at index 70, while 30 matches start at 0. The comparison comes first because the
  // unsigned subtraction would wrap around.
  for (std::size_t i = matching.size() > count ? matching.size() - count : 0; i < matching.size();
       ++i)
    list.push_back(toJson(matching[i]));
  return {{"ok", true}, {"entries", list}};
}

// Expects a JSON object. Each branch answers with "ok", plus "error" when refused, and a refused
// command changes nothing on the device or relay.
json Site::Impl::command(const json& cmd) {
  const std::string name = cmd.value("cmd", "");
  auto fail = [](std::string message) {
    return json{{"ok", false}, {"error", std::move(message)}};
  };
  // `ready` is atomic, so a thread that reads true here also sees the device list and service
  // pointers that start() filled in before setting it.
  if (!ready) return fail("the site is still starting");
  if (name == "status") return status();
  if (name == "log") return logEntries(cmd);
  const std::string deviceName = cmd.value("device", "");
  std::string error;
  // The relay takes faults like a device, under its log name.
  if (deviceName == Relay::kLogName && (name == "fault" || name == "clearFaults")) {
    // Checked ahead of the device lookup, so these two commands go to the relay even if a device
    // bears the same name.
    if (!relay) return fail("the site has no relay");
    if (name == "clearFaults") {
      relay->clearFaults();
      return {{"ok", true}};
    }
    const auto fault = parseFault(cmd.value("fault", json::object()), error);
    if (!fault) return fail(error);
    // A fault that parses but could do nothing on a relay is refused, so the caller learns of it
    // instead of waiting for an effect.
    if (const std::string why = relayFaultWithoutEffect(*fault); !why.empty())
      return fail("fault refused: " + why);
    relay->addFault(*fault);
    return {{"ok", true}};
  }
  const auto device = find(deviceName);
  // Only commands that need a device fail on a missing one; an unknown command falls through to
  // its own message at the end.
  if (name == "alarm" || name == "fault" || name == "clearFaults" || name == "drop" ||
      name == "online") {
    if (!device) return fail("no device called \"" + deviceName + "\"");
  }
  if (name == "alarm") {
    json fields = cmd;
    // These two keys route the command; what remains is the alarm itself, which is then parsed
    // against this device's config.
    fields.erase("cmd");
    fields.erase("device");
    const auto alarm = parseAlarm(fields, device->config(), error);
    if (!alarm) return fail(error);
    device->raiseAlarm(*alarm);
    return {{"ok", true}};
  }
  if (name == "fault") {
    const auto fault = parseFault(cmd.value("fault", json::object()), error);
    if (!fault) return fail(error);
    // Unlike the relay's check, this one depends on the device's config, so the same fault can be
    // accepted by one device and refused by another.
    if (const std::string why = faultWithoutEffect(*fault, device->config()); !why.empty())
      return fail("fault refused: " + why);
    device->addFault(*fault);
    return {{"ok", true}};
  }
  if (name == "clearFaults") {
    device->clearFaults();
    return {{"ok", true}};
  }
  if (name == "drop") {
    device->dropSessions("dropped by the control channel");
    return {{"ok", true}};
  }
  if (name == "online") {
    // There is no default: a missing value, 1 or "true" is refused, and get<bool>() below relies
    // on this check.
    if (!cmd.contains("online") || !cmd["online"].is_boolean())
      return fail("online must be true or false");
    device->setOnline(cmd["online"].get<bool>());
    return {{"ok", true}};
  }
  return fail("unknown command \"" + name + "\"");
}

Site::Site(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit stop(), which leaves `stopped` set.
Site::~Site() { stop(); }

void Site::stop() { impl_->stop(); }

// Returns null with `error` set on failure. Config problems are found before any thread runs; from
// startThreads() on, a failure has to go through impl->stop() first.
std::unique_ptr<Site> Site::start(SiteConfig config, std::string& error) {
  error.clear();
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // Read once, so that all devices are built from the same moment.
  const std::int64_t now = wire::hostCivilNow();
  for (const auto& d : impl->config.devices) {
    const FamilyTraits* family = findFamily(d.family);
    if (!family) {
      error = "device " + d.name + ": unknown family \"" + d.family + "\"";
      return nullptr;
    }
    // The fixture is only tested here, so that an unusable recording file fails the start with the
    // device's name in the message.
    if (d.recordingVideo && !fixtureFromFile(d.recordingVideo->file, d.recordingVideo->width,
                                             d.recordingVideo->height, error)) {
      error = "device " + d.name + ": " + error;
      return nullptr;
    }
    impl->devices.push_back(std::make_shared<Device>(impl->core, d, *family, now));
  }
  // The device list is complete by now and no longer changes, so the threads can read it without a
  // lock. A configured count of 0 still gives one thread.
  impl->startThreads(std::max(1u, impl->config.threads));

  // Every listener of the site. Those with a port of their own open first, so that none
  // that takes any free port can take a port another one wishes for; one whose wished
  // port is taken (portMayMove, movablePorts) opens on any free port after them.
  struct Listener {
    std::string name;
    std::uint16_t port;
    bool mayMove;
    // Opens on `port` (0: any); the port it got, or 0 with `error` set.
    std::function<std::uint16_t(std::uint16_t port, std::string& error, bool* taken)> open;
  };
  std::vector<Listener> listeners;
  for (const auto& d : impl->devices)
    listeners.push_back({"device " + d->config().name, d->config().port, d->config().portMayMove,
                         [d](std::uint16_t port, std::string& e, bool* taken) -> std::uint16_t {
                           // A device knows its wished port from its own config, so it is only
                           // told whether to take any free port instead. Capturing the shared
                           // pointer keeps the device alive as long as the listener entry.
                           return d->open(e, port == 0, taken) ? d->port() : 0;
                         }});
  const SiteConfig& c = impl->config;
  // Fits the services, which share the same open() and port() calls, into the listener list.
  const auto service = [&](const char* name, std::uint16_t port, bool mayMove, auto server) {
    listeners.push_back({name, port, mayMove,
                         [server](std::uint16_t p, std::string& e, bool* taken) -> std::uint16_t {
                           return server->open(p, e, taken) ? server->port() : 0;
                         }});
  };
  // Tests whether a port is configured, not its value: unset means no such service, while a
  // configured 0 means the service on any free port.
  if (c.discoveryPort) {
    impl->discovery = std::make_shared<DiscoveryResponder>(impl->core, impl->devices);
    service("discovery", *c.discoveryPort, c.movablePorts.discovery, impl->discovery);
  }
  if (c.calmothDiscoveryPort) {
    impl->calmothDiscovery = std::make_shared<DiscoveryResponder>(impl->core, impl->devices);
    service("Calmoth discovery", *c.calmothDiscoveryPort, c.movablePorts.calmothDiscovery,
            impl->calmothDiscovery);
  }
  if (c.relayPort) {
    impl->relay = std::make_shared<Relay>(impl->core, impl->devices, impl->config.relayFaults);
    service("relay", *c.relayPort, c.movablePorts.relay, impl->relay);
  }
  if (c.controlPort) {
    // A raw pointer is enough: Impl stays at its address when the unique_ptr is moved into the
    // Site, and stop() closes the server and joins the threads before Impl goes.
    Impl* raw = impl.get();
    impl->control = std::make_shared<ControlServer>(
        impl->core, [raw](const json& cmd) { return raw->command(cmd); });
    service("control", *c.controlPort, c.movablePorts.control, impl->control);
  }
  // Wished ports 8000, 0, 9000 become 8000, 9000, 0; the order within each group is kept.
  std::stable_partition(listeners.begin(), listeners.end(),
                        [](const Listener& l) { return l.port != 0; });
  // Points into `listeners`, which must not grow or be reordered from here on.
  std::vector<const Listener*> moving;
  bool ok = true;
  for (const Listener& l : listeners) {
    bool taken = false;
    if (l.open(l.port, error, &taken) != 0) continue;
    // Only a port already in use may be moved. Any other failure, or a taken port that must not
    // move, ends the start.
    if (taken && l.mayMove && l.port != 0) {
      moving.push_back(&l);
      // The start may still succeed, and must not then leave this message behind.
      error.clear();
      continue;
    }
    ok = false;
    break;
  }
  // A device that wished for 8000 and gets 49321 is recorded as moved from 8000 to 49321.
  for (const Listener* l : moving) {
    if (!ok) break;
    const std::uint16_t got = l->open(0, error, nullptr);
    ok = got != 0;
    if (ok) impl->moved.push_back({l->name, l->port, got});
  }
  if (!ok) {
    // The threads are running and some listeners may be open, so everything is closed and joined
    // before Impl is destroyed.
    impl->stop();
    return nullptr;
  }
  impl->ready = true;
  return std::unique_ptr<Site>(new Site(std::move(impl)));
}

// With `freePorts` the parsed config is altered before the start, so config() reports the altered
// ports and not those in the JSON.
std::unique_ptr<Site> Site::startJson(std::string_view json, std::string& error, bool freePorts) {
  auto config = parseSiteConfig(json, error);
  if (!config) return nullptr;
  if (freePorts) useFreePorts(*config);
  return start(std::move(*config), error);
}

std::unique_ptr<Site> Site::startDefault(std::string& error, bool freePorts) {
  return startJson(defaultSiteJson(), error, freePorts);
}

std::vector<DeviceSummary> Site::devices() const {
  std::vector<DeviceSummary> out;
  for (const auto& d : impl_->devices) out.push_back(d->summary());
  return out;
}

// 0 for an unknown device.
std::uint16_t Site::port(std::string_view device) const {
  const auto d = impl_->find(device);
  return d ? d->port() : 0;
}

// Like the other service ports below, 0 when the service is not configured.
std::uint16_t Site::discoveryPort() const {
  return impl_->discovery ? impl_->discovery->port() : 0;
}
std::uint16_t Site::calmothDiscoveryPort() const {
  return impl_->calmothDiscovery ? impl_->calmothDiscovery->port() : 0;
}
std::uint16_t Site::controlPort() const { return impl_->control ? impl_->control->port() : 0; }
std::uint16_t Site::relayPort() const { return impl_->relay ? impl_->relay->port() : 0; }
// Both references point into the Site and are valid only as long as it lives.
const SiteConfig& Site::config() const { return impl_->config; }
const std::vector<MovedPort>& Site::movedPorts() const { return impl_->moved; }

// False means only that no device has this name; the same holds for the other calls here that
// forward to a device and return bool.
bool Site::raiseAlarm(std::string_view device, const AlarmSpec& alarm) {
  const auto d = impl_->find(device);
  if (d) d->raiseAlarm(alarm);
  return d != nullptr;
}

// Adds the fault as given, without the check for faults that have no effect that the control
// command makes.
bool Site::addFault(std::string_view device, FaultConfig fault) {
  const auto d = impl_->find(device);
  if (d) d->addFault(std::move(fault));
  return d != nullptr;
}

bool Site::clearFaults(std::string_view device) {
  const auto d = impl_->find(device);
  if (d) d->clearFaults();
  return d != nullptr;
}

bool Site::dropConnections(std::string_view device) {
  const auto d = impl_->find(device);
  if (d) d->dropSessions("dropped by the site");
  return d != nullptr;
}

bool Site::setOnline(std::string_view device, bool online) {
  const auto d = impl_->find(device);
  if (d) d->setOnline(online);
  return d != nullptr;
}

// False when the site has no relay.
bool Site::addRelayFault(FaultConfig fault) {
  if (!impl_->relay) return false;
  impl_->relay->addFault(std::move(fault));
  return true;
}

void Site::clearRelayFaults() {
  if (impl_->relay) impl_->relay->clearFaults();
}

bool Site::setSetting(std::string_view device, std::uint32_t command, std::uint32_t channel,
                      std::vector<std::uint8_t> bytes) {
  const auto d = impl_->find(device);
  if (d) d->setSetting(command, channel, std::move(bytes));
  return d != nullptr;
}

bool Site::setState(std::string_view device, std::uint32_t kind, std::vector<std::uint8_t> bytes) {
  const auto d = impl_->find(device);
  if (d) d->setState(kind, std::move(bytes));
  return d != nullptr;
}

RequestLog& Site::log() { return impl_->core.log; }

// Empty for an unknown device as well as when the device has no state to give, so callers cannot
// tell the two apart.
std::optional<PtzState> Site::ptz(std::string_view device, std::uint32_t channel) const {
  const auto d = impl_->find(device);
  return d ? d->ptzState(channel) : std::nullopt;
}

// The device's own time, which need not be the host's, turned from civil seconds into a date and
// time.
std::optional<wire::DateTime> Site::clock(std::string_view device) const {
  const auto d = impl_->find(device);
  if (!d) return std::nullopt;
  return wire::fromCivilSeconds(d->now());
}

std::optional<TalkStats> Site::talk(std::string_view device) const {
  const auto d = impl_->find(device);
  if (!d) return std::nullopt;
  return d->talkStats();
}

// Copies the details out, with start and stop as dates. An unknown device gives the same empty
// list as one without recordings.
std::vector<RecordingInfo> Site::recordings(std::string_view device) const {
  std::vector<RecordingInfo> out;
  if (const auto d = impl_->find(device))
    for (const auto& r : d->recordings())
      out.push_back({r.name, r.channel, wire::fromCivilSeconds(r.start),
                     wire::fromCivilSeconds(r.stop), r.type, r.size, r.refs});
  return out;
}

std::optional<std::vector<std::uint8_t>> Site::setting(std::string_view device,
                                                       std::uint32_t command,
                                                       std::uint32_t channel) const {
  const auto d = impl_->find(device);
  return d ? d->setting(command, channel) : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Site::state(std::string_view device,
                                                     std::uint32_t kind) const {
  const auto d = impl_->find(device);
  return d ? d->state(kind) : std::nullopt;
}

// Counts logged-in sessions only; 0 also for an unknown device.
std::size_t Site::sessions(std::string_view device) const {
  const auto d = impl_->find(device);
  return d ? d->loggedInSessions() : 0;
}

std::vector<StreamSent> Site::openStreams(std::string_view device) const {
  const auto d = impl_->find(device);
  return d ? d->openStreams() : std::vector<StreamSent>{};
}

}  // namespace qorv::devsim
