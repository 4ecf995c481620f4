#include "device.h"
#include "listen.h"

#include <algorithm>
#include <future>

namespace qorv::devsim {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

void SiteCore::record(const std::string& device, std::uint64_t session, std::string op,
                      json args, std::int64_t status, std::string fault) {
  LogEntry e;
  e.device = device;
  e.session = session;
  e.op = std::move(op);
  e.args = std::move(args);
  e.status = status;
  e.fault = std::move(fault);
  log.append(std::move(e));
}

namespace {

// The device's recording video; Site::start has refused a file that does not load.
const Fixture& recordingVideo(const DeviceConfig& c) {
  if (!c.recordingVideo) return fixture(false);
  std::string error;
  const Fixture* f =
      fixtureFromFile(c.recordingVideo->file, c.recordingVideo->width, c.recordingVideo->height, error);
  return f ? *f : fixture(false);
}

std::vector<Recording> resolveRecordings(const DeviceConfig& c, const FamilyTraits& family,
                                         std::int64_t deviceStart) {
  std::vector<Recording> out;
  const Fixture& video = recordingVideo(c);
  auto add = [&](std::string name, std::uint32_t channel, std::int64_t start, std::int64_t stop,
                 std::uint32_t type, bool locked) {
    Recording r;
    r.channel = channel;
    r.start = start;
    r.stop = stop;
    r.type = type;
    r.locked = locked;
    r.ticks = static_cast<std::uint64_t>(stop - start) * kFrameRate;
    const std::uint64_t unit = std::max<std::uint32_t>(1, family.sizeUnit);
    r.video = &video;
    r.size = (recordingBytes(video, r.ticks) + unit - 1) / unit * unit;
    if (name.empty()) {
      const wire::DateTime t = wire::fromCivilSeconds(start);
      char text[48];
      std::snprintf(text, sizeof text, "ch%02u_%04u%02u%02u%02u%02u%02u.rec", channel,
                    unsigned(t.year), unsigned(t.month), unsigned(t.day), unsigned(t.hour),
                    unsigned(t.minute), unsigned(t.second));
      name = text;
    }
    r.name = name;
    out.push_back(std::move(r));
  };
  for (const auto& rc : c.recordings) {
    const std::int64_t base = rc.relative ? deviceStart : 0;
    add(rc.name, rc.channel, base + rc.start, base + rc.stop, rc.type, rc.locked);
  }
  if (c.recordingPlan && c.recordingPlan->hours > 0) {
    const auto& plan = *c.recordingPlan;
    const std::int64_t length = std::int64_t(plan.fileMinutes) * 60;
    const std::int64_t end = deviceStart / length * length;
    const std::int64_t files = std::int64_t(plan.hours) * 3600 / length;
    std::vector<std::uint32_t> channels;
    for (std::uint32_t i = 0; i < c.analogCount; ++i) channels.push_back(c.firstAnalogChannel + i);
    for (std::uint32_t i = 0; i < c.ipCount; ++i) channels.push_back(c.firstIpChannel + i);
    for (std::size_t ci = 0; ci < channels.size(); ++ci)
      for (std::int64_t k = 0; k < files; ++k) {
        const std::uint32_t type =
            plan.types.empty() ? 0 : plan.types[(ci + static_cast<std::size_t>(k)) % plan.types.size()];
        add({}, channels[ci], end - (files - k) * length, end - (files - k - 1) * length, type,
            false);
      }
  }
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
    return std::tie(a.channel, a.start, a.name) < std::tie(b.channel, b.start, b.name);
  });
  // Names are how files are asked for: keep them unique.
  std::map<std::string, int> seen;
  for (auto& r : out)
    if (int n = seen[r.name]++; n > 0) r.name += "_" + std::to_string(n);
  // Where the device keeps each file: its number, its first cluster and its disk.
  const std::uint32_t disks = std::max<std::uint32_t>(1, c.disks);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].refs.ref1 = static_cast<std::uint32_t>(i + 1);
    out[i].refs.ref2 = static_cast<std::uint32_t>(out[i].start) | 1u;
    out[i].refs.ref3 = static_cast<std::uint8_t>(1 + i % disks);
  }
  return out;
}

// Which way each movement drives the integrated position: pan, tilt, zoom, focus, iris.
struct Axes {
  int pan, tilt, zoom, focus, iris;
};
constexpr Axes kMoveAxes[wire::kPtzActionLast + 1] = {
    {0, 0, 0, 0, 0},   // unused
    {0, 1, 0, 0, 0},   // tiltUp
    {0, -1, 0, 0, 0},  // tiltDown
    {-1, 0, 0, 0, 0},  // panLeft
    {1, 0, 0, 0, 0},   // panRight
    {-1, 1, 0, 0, 0},  // upLeft
    {1, 1, 0, 0, 0},   // upRight
    {-1, -1, 0, 0, 0}, // downLeft
    {1, -1, 0, 0, 0},  // downRight
    {0, 0, 1, 0, 0},   // zoomIn
    {0, 0, -1, 0, 0},  // zoomOut
    {0, 0, 0, -1, 0},  // focusNear
    {0, 0, 0, 1, 0},   // focusFar
    {0, 0, 0, 0, 1},   // irisOpen
    {0, 0, 0, 0, -1},  // irisClose
    {1, 0, 0, 0, 0},   // autoPan
    {0, 0, 0, 0, 0},   // light
    {0, 0, 0, 0, 0},   // wiper
};

bool isSwitch(wire::PtzAction a) { return a == wire::PtzAction::light || a == wire::PtzAction::wiper; }

}  // namespace

Device::Device(SiteCore& core, DeviceConfig config, const FamilyTraits& family,
               std::int64_t siteStartHost)
    : core_(core),
      config_(std::move(config)),
      family_(family),
      recordings_(resolveRecordings(config_, family, siteStartHost + config_.clockOffset)),
      strand_(asio::make_strand(core.io)),
      port_(config_.port),
      faults_(config_.faults),
      clockOffset_(config_.clockOffset) {
  for (const auto& u : config_.users) users_[u.name];
  if (family_.settingsBlocks) {
    settings_ = initialSettingBlocks(config_);
    states_ = initialStateBlocks(config_);
  }
}

bool Device::listen(std::string& error) {
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(strand_);
  const std::uint16_t port = listenOnLoopback(*acceptor, port_, "device " + config_.name, error);
  if (port == 0) return false;
  port_ = port;
  acceptor_ = std::move(acceptor);
  return true;
}

bool Device::open(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!listen(error)) return false;
  }
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  for (std::size_t i = 0; i < config_.alarms.size(); ++i) {
    {
      std::lock_guard lock(mutex_);
      alarmTimers_.push_back(std::make_unique<asio::steady_timer>(strand_));
    }
    scheduleAlarm(i, config_.alarms[i].firstMs);
  }
  return true;
}

void Device::accept() {
  // On strand_. The acceptor is replaced only on strand_, so reading it here is safe.
  asio::ip::tcp::acceptor* acceptor = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!acceptor_ || shutdown_ || !online_) return;
    acceptor = acceptor_.get();
  }
  acceptor->async_accept(
      core_.io, asio::bind_executor(strand_, [self = shared_from_this(), acceptor](
                                                 const asio::error_code& ec,
                                                 asio::ip::tcp::socket socket) {
        {
          std::lock_guard lock(self->mutex_);
          if (self->acceptor_.get() != acceptor) return;  // closed or replaced
        }
        if (ec) {
          if (ec != asio::error::operation_aborted) self->accept();
          return;
        }
        auto session = std::make_shared<Session>(self, std::move(socket), self->core_.nextSession++);
        {
          std::lock_guard lock(self->mutex_);
          std::erase_if(self->sessions_, [](const auto& w) { return w.expired(); });
          self->sessions_.push_back(session);
        }
        session->start();
        self->accept();
      }));
}

void Device::scheduleAlarm(std::size_t index, std::uint32_t delayMs) {
  asio::steady_timer* timer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || index >= alarmTimers_.size()) return;
    timer = alarmTimers_[index].get();
  }
  asio::post(strand_, [self = shared_from_this(), timer, index, delayMs] {
    timer->expires_after(std::chrono::milliseconds(delayMs));
    timer->async_wait([self, index](const asio::error_code& ec) {
      if (ec) return;
      self->raiseAlarm(self->config_.alarms[index].alarm);
      self->scheduleAlarm(index, self->config_.alarms[index].everyMs);
    });
  });
}

void Device::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    asio::error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    self->acceptor_.reset();
    for (auto& t : self->alarmTimers_) t->cancel();
  });
  dropSessions("simulator stopping");
}

std::uint16_t Device::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

DeviceSummary Device::summary() const {
  DeviceSummary s;
  s.name = config_.name;
  s.family = config_.family;
  s.serial = config_.serial;
  s.mac = config_.mac;
  s.typeCode = config_.typeCode;
  s.typeText = config_.typeText;
  s.port = port();
  for (const auto& u : config_.users) s.users.push_back(u.name);
  s.analogCount = config_.analogCount;
  s.firstAnalogChannel = config_.firstAnalogChannel;
  s.ipCount = config_.ipCount;
  s.firstIpChannel = config_.firstIpChannel;
  return s;
}

wire::DeviceInfo Device::info() const {
  wire::DeviceInfo i;
  i.name = config_.name;
  i.family = config_.family;
  i.serial = config_.serial;
  i.mac = config_.mac;
  i.typeCode = config_.typeCode;
  i.alarmInCount = config_.alarmInputs;
  i.alarmOutCount = config_.alarmOutputs;
  i.diskCount = config_.disks;
  i.analogCount = config_.analogCount;
  i.firstAnalogChannel = config_.firstAnalogChannel;
  i.ipCount = config_.ipCount;
  i.firstIpChannel = config_.firstIpChannel;
  i.audioCount = config_.audioChannels;
  return i;
}

bool Device::validChannel(std::uint32_t channel) const {
  const auto inRange = [&](std::uint32_t first, std::uint32_t count) {
    return channel >= first && channel < first + count;
  };
  return inRange(config_.firstAnalogChannel, config_.analogCount) ||
         inRange(config_.firstIpChannel, config_.ipCount);
}

const Recording* Device::recordingByName(const std::string& name) const {
  for (const auto& r : recordings_)
    if (r.name == name) return &r;
  return nullptr;
}

std::int64_t Device::now() const {
  std::lock_guard lock(mutex_);
  return wire::hostCivilNow() + clockOffset_;
}

void Device::setClock(std::int64_t civil) {
  std::lock_guard lock(mutex_);
  clockOffset_ = civil - wire::hostCivilNow();
}

std::uint32_t Device::login(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(config_.users.begin(), config_.users.end(),
                               [&](const UserConfig& u) { return u.name == user; });
  if (it == config_.users.end()) return family_.noSuchUser;
  UserState& state = users_[user];
  const auto now = SteadyClock::now();
  if (now < state.lockedUntil) return family_.userLocked;
  if (it->password != password) {
    if (config_.lockAfter > 0 && ++state.wrongInARow >= config_.lockAfter) {
      state.wrongInARow = 0;
      state.lockedUntil = now + std::chrono::seconds(config_.lockSeconds);
    }
    return family_.wrongPassword;
  }
  if (loggedIn_ >= config_.maxSessions) return family_.busy;
  state.wrongInARow = 0;
  ++loggedIn_;
  return wire::kStatusOk;
}

void Device::loggedOut() {
  std::lock_guard lock(mutex_);
  if (loggedIn_ > 0) --loggedIn_;
}

std::size_t Device::loggedInSessions() const {
  std::lock_guard lock(mutex_);
  return loggedIn_;
}

std::optional<FaultConfig> Device::takeFault(std::string_view op, const json& args) {
  std::lock_guard lock(mutex_);
  return devsim::takeFault(faults_, op, args);
}

void Device::addFault(FaultConfig fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void Device::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FaultConfig> Device::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

Device::PtzChannel& Device::ptzChannel(std::uint32_t channel) { return ptz_[channel]; }

void Device::integrate(PtzChannel& ch, SteadyClock::time_point now) {
  for (auto& [action, since] : ch.since) {
    const auto speed = ch.state.moving.count(action) ? ch.state.moving.at(action) : 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    const std::int64_t step = speed * ms / 100;
    const Axes& a = kMoveAxes[static_cast<std::size_t>(action)];
    ch.state.pan += a.pan * step;
    ch.state.tilt += a.tilt * step;
    ch.state.zoom += a.zoom * step;
    ch.state.focus += a.focus * step;
    ch.state.iris += a.iris * step;
    since = now;
  }
}

std::uint32_t Device::ptzControl(const wire::PtzControl& r) {
  if (!validChannel(r.channel)) return family_.badArgument;
  std::lock_guard lock(mutex_);
  PtzChannel& ch = ptzChannel(r.channel);
  const auto now = SteadyClock::now();
  integrate(ch, now);
  if (isSwitch(r.action)) {
    (r.action == wire::PtzAction::light ? ch.state.light : ch.state.wiper) = r.stop == 0;
    return wire::kStatusOk;
  }
  // Any movement command ends a running cruise or track.
  ch.state.runningCruise = 0;
  ch.state.trackRunning = false;
  if (r.stop == 0) {
    ch.state.moving[r.action] = std::max<std::uint8_t>(r.speed, 1);
    ch.since[r.action] = now;
    if (ch.state.trackRecording && r.action != wire::PtzAction::autoPan)
      ch.state.track.push_back(r.action);
  } else {
    ch.state.moving.erase(r.action);
    ch.since.erase(r.action);
  }
  return wire::kStatusOk;
}

std::uint32_t Device::ptzPreset(const wire::PtzPreset& r) {
  if (!validChannel(r.channel) || r.preset == 0 || r.preset > 255) return family_.badArgument;
  std::lock_guard lock(mutex_);
  PtzChannel& ch = ptzChannel(r.channel);
  integrate(ch, SteadyClock::now());
  switch (r.op) {
    case wire::PresetOp::set:
      ch.state.presets[r.preset] = {ch.state.pan, ch.state.tilt, ch.state.zoom};
      return wire::kStatusOk;
    case wire::PresetOp::clear:
      ch.state.presets.erase(r.preset);
      return wire::kStatusOk;
    case wire::PresetOp::go: {
      const auto it = ch.state.presets.find(r.preset);
      if (it == ch.state.presets.end()) return family_.badArgument;
      ch.state.moving.clear();
      ch.since.clear();
      ch.state.runningCruise = 0;
      ch.state.trackRunning = false;
      std::tie(ch.state.pan, ch.state.tilt, ch.state.zoom) =
          std::tuple(it->second[0], it->second[1], it->second[2]);
      ch.state.lastPreset = r.preset;
      return wire::kStatusOk;
    }
  }
  return family_.badArgument;
}

std::uint32_t Device::ptzCruise(const wire::PtzCruise& r) {
  if (!validChannel(r.channel) || r.cruise < 1 || r.cruise > 32) return family_.badArgument;
  const bool pointOp = r.op != wire::CruiseOp::run && r.op != wire::CruiseOp::stop;
  if (pointOp && (r.point < 1 || r.point > 32)) return family_.badArgument;
  std::lock_guard lock(mutex_);
  PtzChannel& ch = ptzChannel(r.channel);
  auto& points = ch.cruises[r.cruise];
  switch (r.op) {
    case wire::CruiseOp::setPreset:
      if (r.value == 0 || r.value > 255) return family_.badArgument;
      points[r.point].preset = static_cast<std::uint8_t>(r.value);
      break;
    case wire::CruiseOp::setDwell:
      points[r.point].dwell = static_cast<std::uint8_t>(std::min<std::uint16_t>(r.value, 255));
      break;
    case wire::CruiseOp::setSpeed:
      points[r.point].speed = static_cast<std::uint8_t>(std::min<std::uint16_t>(r.value, 255));
      break;
    case wire::CruiseOp::removePoint:
      points.erase(r.point);
      break;
    case wire::CruiseOp::run:
      ch.state.moving.clear();
      ch.since.clear();
      ch.state.trackRunning = false;
      ch.state.runningCruise = r.cruise;
      return wire::kStatusOk;
    case wire::CruiseOp::stop:
      if (ch.state.runningCruise == r.cruise) ch.state.runningCruise = 0;
      return wire::kStatusOk;
  }
  auto& visible = ch.state.cruises[r.cruise];
  visible.clear();
  for (const auto& [index, point] : points) visible.push_back(point);
  if (visible.empty()) ch.state.cruises.erase(r.cruise);
  return wire::kStatusOk;
}

std::uint32_t Device::ptzTrack(const wire::PtzTrack& r) {
  if (!validChannel(r.channel)) return family_.badArgument;
  std::lock_guard lock(mutex_);
  PtzChannel& ch = ptzChannel(r.channel);
  switch (r.op) {
    case wire::TrackOp::startRecord:
      ch.state.trackRecording = true;
      ch.state.track.clear();
      break;
    case wire::TrackOp::stopRecord:
      ch.state.trackRecording = false;
      break;
    case wire::TrackOp::run:
      integrate(ch, SteadyClock::now());
      ch.state.moving.clear();
      ch.since.clear();
      ch.state.runningCruise = 0;
      ch.state.trackRunning = true;
      break;
    case wire::TrackOp::stop:
      ch.state.trackRunning = false;
      break;
  }
  return wire::kStatusOk;
}

std::uint32_t Device::ptzGetCruise(const wire::CruiseQuery& r, wire::CruiseList& out) {
  if (!validChannel(r.channel) || r.cruise < 1 || r.cruise > 32) return family_.badArgument;
  std::lock_guard lock(mutex_);
  out.points.clear();
  const auto it = ptz_.find(r.channel);
  if (it != ptz_.end()) {
    const auto c = it->second.cruises.find(static_cast<std::uint8_t>(r.cruise));
    if (c != it->second.cruises.end())
      for (const auto& [index, point] : c->second) out.points.push_back(point);
  }
  return wire::kStatusOk;
}

std::uint32_t Device::ptzCommand(const wire::PtzCommand& r) {
  const PtzCommandRow* row = findPtzCommand(family_, r.command);
  if (!row || !validChannel(r.channel)) return family_.badArgument;
  const auto speed = static_cast<std::uint8_t>(std::clamp(r.value2, 0, 255));
  switch (row->role) {
    case PtzRole::move: {
      const std::uint8_t stop = row->stop == kStopFromRequest ? (r.stop ? 1 : 0) : row->stop;
      return ptzControl({r.channel, static_cast<wire::PtzAction>(row->op), stop, speed});
    }
    case PtzRole::preset:
      if (r.value2 < 1 || r.value2 > 255) return family_.badArgument;
      return ptzPreset({r.channel, static_cast<wire::PresetOp>(row->op),
                        static_cast<std::uint16_t>(r.value2)});
    case PtzRole::cruiseRunStop: {
      if (r.value1 < 1 || r.value1 > 32) return family_.badArgument;
      const auto cruise = static_cast<std::uint8_t>(r.value1);
      if (r.value3 == kCruiseRun) return ptzCruise({r.channel, wire::CruiseOp::run, cruise, 0, 0});
      if (r.value3 == kCruiseStop) return ptzCruise({r.channel, wire::CruiseOp::stop, cruise, 0, 0});
      return family_.badArgument;
    }
    case PtzRole::cruiseAdd: {
      if (r.value1 < 1 || r.value1 > 32 || r.value2 < 1 || r.value2 > 255) return family_.badArgument;
      const auto cruise = static_cast<std::uint8_t>(r.value1);
      const auto dwell = static_cast<std::uint16_t>(std::clamp(r.value3, 0, 255));
      std::uint8_t point = 1;
      {
        std::lock_guard lock(mutex_);
        const auto& points = ptzChannel(r.channel).cruises[cruise];
        if (!points.empty()) {
          const auto& [last, p] = *points.rbegin();
          // The same point sent again (the SDK repeats editing commands) is one point.
          if (p.preset == r.value2 && p.dwell == dwell) return wire::kStatusOk;
          if (last >= 32) return family_.badArgument;
          point = static_cast<std::uint8_t>(last + 1);
        }
      }
      const std::uint32_t status = ptzCruise(
          {r.channel, wire::CruiseOp::setPreset, cruise, point, static_cast<std::uint16_t>(r.value2)});
      if (status != wire::kStatusOk) return status;
      return ptzCruise({r.channel, wire::CruiseOp::setDwell, cruise, point, dwell});
    }
    case PtzRole::cruiseRemove: {
      if (r.value1 < 1 || r.value1 > 32) return family_.badArgument;
      const auto cruise = static_cast<std::uint8_t>(r.value1);
      std::vector<std::uint8_t> gone;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [index, p] : ptzChannel(r.channel).cruises[cruise])
          if (p.preset == r.value2) gone.push_back(index);
      }
      for (const std::uint8_t index : gone)
        ptzCruise({r.channel, wire::CruiseOp::removePoint, cruise, index, 0});
      return wire::kStatusOk;
    }
    case PtzRole::track:
      return ptzTrack({r.channel, static_cast<wire::TrackOp>(row->op)});
    case PtzRole::accept:
      return wire::kStatusOk;
  }
  return family_.badArgument;
}

std::optional<PtzState> Device::ptzState(std::uint32_t channel) const {
  if (!validChannel(channel)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = ptz_.find(channel);
  if (it == ptz_.end()) return PtzState{};
  PtzChannel copy = it->second;
  integrate(copy, SteadyClock::now());
  return copy.state;
}

bool Device::acquireTalk(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (talkOwner_ != 0 && talkOwner_ != session) return false;
  talkOwner_ = session;
  talk_.active = true;
  return true;
}

void Device::releaseTalk(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (talkOwner_ != session) return;
  talkOwner_ = 0;
  talk_.active = false;
}

void Device::countTalk(bool in, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (in) {
    ++talk_.blocksIn;
    talk_.bytesIn += bytes;
  } else {
    ++talk_.blocksOut;
  }
}

TalkStats Device::talkStats() const {
  std::lock_guard lock(mutex_);
  return talk_;
}

std::uint32_t Device::talkSetting(const wire::TalkSetting& r) {
  // Setting 1 switches talk on; setting 2 gives the audio format.
  constexpr std::uint32_t kEnable = 1, kFormat = 2;
  std::lock_guard lock(mutex_);
  if (r.setting == kEnable) {
    talk_.enabled = true;
    return wire::kStatusOk;
  }
  if (r.setting == kFormat) {
    talk_.encoding = r.encoding;
    talk_.bitsPerSample = r.bitsPerSample;
    talk_.sampleRate = r.sampleRate;
    return wire::kStatusOk;
  }
  return family_.badArgument;
}

std::uint32_t Device::readSetting(std::uint32_t command, std::uint32_t channel,
                                  std::vector<std::uint8_t>& out) const {
  std::lock_guard lock(mutex_);
  const auto it = settings_.find({command, channel});
  if (it == settings_.end()) {
    out.clear();
    return family_.settingsBlocks ? family_.badArgument : wire::kStatusOk;
  }
  out = it->second.bytes;
  return wire::kStatusOk;
}

std::uint32_t Device::writeSetting(std::uint32_t command, std::uint32_t channel,
                                   std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto it = settings_.find({command, channel});
  if (!family_.settingsBlocks) {
    settings_[{command, channel}].bytes = std::move(bytes);
    return wire::kStatusOk;
  }
  if (it == settings_.end() || it->second.readOnly) return family_.badArgument;
  SettingBlock& block = it->second;
  if (block.itemSize == 0) {
    if (bytes.size() != block.bytes.size()) return family_.badArgument;
    block.bytes = std::move(bytes);
    return wire::kStatusOk;
  }
  // Whole items from the start of the block; the ones not sent stay.
  if (bytes.empty() || bytes.size() % block.itemSize != 0 || bytes.size() > block.bytes.size())
    return family_.badArgument;
  std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
  return wire::kStatusOk;
}

std::uint32_t Device::readState(std::uint32_t kind, std::vector<std::uint8_t>& out) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(kind);
  if (it == states_.end()) return family_.badArgument;
  out = it->second;
  return wire::kStatusOk;
}

void Device::setSetting(std::uint32_t command, std::uint32_t channel,
                        std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  SettingBlock& block = settings_[{command, channel}];
  block.bytes = std::move(bytes);
  if (block.itemSize && block.bytes.size() % block.itemSize != 0) block.itemSize = 0;
}

std::optional<std::vector<std::uint8_t>> Device::setting(std::uint32_t command,
                                                         std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  const auto it = settings_.find({command, channel});
  if (it == settings_.end()) return std::nullopt;
  return it->second.bytes;
}

void Device::setState(std::uint32_t kind, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  states_[kind] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> Device::state(std::uint32_t kind) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(kind);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void Device::ioControl(const wire::IoControl& r) {
  std::lock_guard lock(mutex_);
  io_[r.kind] = {r.a, r.b};
}

std::vector<std::shared_ptr<Session>> Device::liveSessions() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& w : sessions_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

void Device::raiseAlarm(const AlarmSpec& alarm) {
  wire::AlarmEvent event;
  event.message = alarm.message ? alarm.message : family_.defaultAlarmMessage;
  event.alarmType = alarm.type;
  event.inputNumber = alarm.input;
  event.channels = alarm.channels;
  event.outputs = alarm.outputs;
  core_.record(config_.name, 0, "alarm",
               {{"message", event.message},
                {"type", event.alarmType},
                {"input", event.inputNumber},
                {"channels", event.channels}});
  for (const auto& s : liveSessions()) s->pushAlarm(event);
}

void Device::keyFrame(std::uint32_t channel, bool substream) {
  for (const auto& s : liveSessions()) s->keyFrame(channel, substream);
}

void Device::dropSessions(const std::string& reason) {
  for (const auto& s : liveSessions()) s->close(reason);
}

void Device::setOnline(bool online) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || online_ == online) return;
    online_ = online;
  }
  core_.record(config_.name, 0, online ? "device.online" : "device.offline");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(strand_, [self = shared_from_this(), online, done] {
    {
      std::lock_guard lock(self->mutex_);
      asio::error_code ignored;
      if (self->acceptor_) self->acceptor_->close(ignored);
      self->acceptor_.reset();
      if (online) {
        std::string error;
        if (!self->listen(error))
          self->core_.record(self->config_.name, 0, "device.error", {{"error", error}});
      }
    }
    if (online) self->accept();
    done->set_value();
  });
  if (!online) dropSessions("device went offline");
  // The control channel calls this on the site's threads; there it must not wait.
  if (!core_.io.get_executor().running_in_this_thread()) finished.wait();
}

bool Device::online() const {
  std::lock_guard lock(mutex_);
  return online_ && !shutdown_;
}

void Device::sessionEnded(const Session* session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [session](const auto& w) {
    auto s = w.lock();
    return !s || s.get() == session;
  });
}

void Device::trackStream(std::uint64_t session, const std::shared_ptr<StreamProducer>& stream) {
  std::lock_guard lock(mutex_);
  // Ended streams go as new ones come, so the list stays as long as what is open.
  std::erase_if(streams_, [](const auto& entry) {
    const auto s = entry.second.lock();
    return !s || s->closed();
  });
  streams_.emplace_back(session, stream);
}

std::vector<StreamSent> Device::openStreams() const {
  static constexpr std::string_view kKindNames[] = {"live", "playback", "download", "talk"};
  std::lock_guard lock(mutex_);
  std::vector<StreamSent> out;
  for (const auto& [session, weak] : streams_) {
    const auto s = weak.lock();
    if (!s || s->closed()) continue;
    const auto& o = s->options();
    out.push_back({session, o.stream, std::string(kKindNames[static_cast<int>(o.kind)]), o.channel,
                   o.substream, s->sentBlocks(), s->sentBytes()});
  }
  return out;
}

}  // namespace qorv::devsim
