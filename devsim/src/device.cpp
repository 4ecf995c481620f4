/*
 * Runs one simulated device: it listens on a loopback port, makes a Session for each connection
 * accepted, and holds what those sessions share, such as recordings, logins, settings, faults and
 * talk state. The constructor works out the recordings, and open then starts the accept loop and
 * the alarm timers; open uses shared_from_this, so the device must already belong to a shared_ptr.
 * Acceptor and timer work is posted to strand_, while mutex_ guards the shared state. Calls into
 * sessions work on a copied list made by liveSessions, after the lock is released.
 */
#include "device.h"
#include "listen.h"

#include <algorithm>
#include <future>

namespace qorv::devsim {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The device passes session 0 for events of its own, such as alarms and going offline.
void SiteCore::record(const std::string& device, std::uint64_t session, std::string op, json args,
                      std::int64_t status, std::string fault) {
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
  const Fixture* f = fixtureFromFile(c.recordingVideo->file, c.recordingVideo->width,
                                     c.recordingVideo->height, error);
  return f ? *f : fixture(false);
}

// Builds the list in three stages: the configured recordings, then the planned ones, then sorting,
// naming and numbering. The recordings keep the address of the video, so the fixture must stay
// loaded as long as they are used.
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
    // At least 1, so a family without a size unit causes no division by zero. The size below is
    // rounded up to whole units: 1500 bytes with a unit of 1024 become 2048.
    const std::uint64_t unit = std::max<std::uint32_t>(1, family.sizeUnit);
    r.video = &video;
    r.size = (recordingBytes(video, r.ticks) + unit - 1) / unit * unit;
    // A recording without a name gets one from its channel and start: "ch03_", the fourteen digits
    // of the civil time, and ".rec".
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
    // Relative times count from the device's clock at site start, so a start of -3600 lies one
    // hour before it. Absolute times are taken as they are.
    const std::int64_t base = rc.relative ? deviceStart : 0;
    add(rc.name, rc.channel, base + rc.start, base + rc.stop, rc.type, rc.locked);
  }
  if (c.recordingPlan && c.recordingPlan->hours > 0) {
    const auto& plan = *c.recordingPlan;
    const std::int64_t length = std::int64_t(plan.fileMinutes) * 60;
    // The planned files end on a multiple of their length. With 10-minute files and a device start
    // of 10000 the end is 9600; one hour then gives six files, the first from 6000 to 6600 and the
    // last from 9000 to 9600.
    const std::int64_t end = deviceStart / length * length;
    // Whole files only: one hour of 25-minute files gives two.
    const std::int64_t files = std::int64_t(plan.hours) * 3600 / length;
    std::vector<std::uint32_t> channels;
    for (std::uint32_t i = 0; i < c.analogCount; ++i) channels.push_back(c.firstAnalogChannel + i);
    for (std::uint32_t i = 0; i < c.ipCount; ++i) channels.push_back(c.firstIpChannel + i);
    for (std::size_t ci = 0; ci < channels.size(); ++ci)
      for (std::int64_t k = 0; k < files; ++k) {
        // The channel index shifts the cycle of types, so neighbouring channels differ. With two
        // types the first channel gets 0, 1, 0 as positions in the list and the second gets 1, 0,
        // 1.
        const std::uint32_t type =
            plan.types.empty() ? 0
                               : plan.types[(ci + static_cast<std::size_t>(k)) % plan.types.size()];
        add({}, channels[ci], end - (files - k) * length, end - (files - k - 1) * length, type,
            false);
      }
  }
  // Sorted before names and numbers are handed out, because both depend on the position in the
  // list.
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
    return std::tie(a.channel, a.start, a.name) < std::tie(b.channel, b.start, b.name);
  });
  // Names are how files are asked for: keep them unique.
  std::map<std::string, int> seen;
  // The count is kept under the name before the suffix is added: three files called "a" become
  // "a", "a_1" and "a_2".
  for (auto& r : out)
    if (int n = seen[r.name]++; n > 0) r.name += "_" + std::to_string(n);
  // Where the device keeps each file: its number, its first cluster and its disk.
  const std::uint32_t disks = std::max<std::uint32_t>(1, c.disks);
  // The number starts at 1, and the low bit set in ref2 keeps it from being zero. The disks take
  // turns: with two of them the files lie on 1, 2, 1, 2.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].refs.ref1 = static_cast<std::uint32_t>(i + 1);
    out[i].refs.ref2 = static_cast<std::uint32_t>(out[i].start) | 1u;
    out[i].refs.ref3 = static_cast<std::uint8_t>(1 + i % disks);
  }
  return out;
}

}  // namespace

// The initialiser of recordings_ reads config_ and not the parameter, which has been moved from,
// so config_ must be initialised first. The recordings are placed by the device's clock at site
// start, which is the host's time plus the configured offset.
Device::Device(SiteCore& core, DeviceConfig config, const FamilyTraits& family,
               std::int64_t siteStartHost)
    : core_(core),
      config_(std::move(config)),
      family_(family),
      recordings_(resolveRecordings(config_, family, siteStartHost + config_.clockOffset)),
      ptz_(family),
      strand_(asio::make_strand(core.io)),
      port_(config_.port),
      faults_(config_.faults),
      clockOffset_(config_.clockOffset) {
  for (const auto& u : config_.users) users_[u.name];
  // Families without settings blocks skip this; for them writeSetting creates entries as they are
  // written.
  if (family_.settingsBlocks) {
    settings_ = initialSettingBlocks(config_);
    states_ = initialStateBlocks(config_);
  }
}

// The caller must hold mutex_. The members change only after success, so a failed attempt leaves
// the old port and acceptor in place. Keeping the bound number in port_ is what lets a device that
// was offline come back on the same port.
bool Device::listen(std::string& error, bool* taken) {
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(strand_);
  const std::uint16_t port =
      listenOnLoopback(*acceptor, port_, "device " + config_.name, error, taken);
  if (port == 0) return false;
  port_ = port;
  acceptor_ = std::move(acceptor);
  return true;
}

bool Device::open(std::string& error, bool anyPort, bool* taken) {
  {
    std::lock_guard lock(mutex_);
    // With port 0 the system chooses a free one, and listen stores the number it got.
    if (anyPort) port_ = 0;
    if (!listen(error, taken)) return false;
  }
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  for (std::size_t i = 0; i < config_.alarms.size(); ++i) {
    {
      std::lock_guard lock(mutex_);
      // The timers are held through pointers, because scheduleAlarm keeps the address of one after
      // the lock is released and a growing vector would move the timers themselves.
      alarmTimers_.push_back(std::make_unique<asio::steady_timer>(strand_));
    }
    scheduleAlarm(i, config_.alarms[i].firstMs);
  }
  return true;
}

// Waits for one connection at a time and is called again from its own handler. The loop ends when
// the device shuts down, goes offline or has no acceptor; setOnline starts a new one.
void Device::accept() {
  // On strand_. The acceptor is replaced only on strand_, so reading it here is safe.
  asio::ip::tcp::acceptor* acceptor = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!acceptor_ || shutdown_ || !online_) return;
    acceptor = acceptor_.get();
  }
  // The new socket gets the executor of core_.io, while the handler itself is bound to strand_.
  acceptor->async_accept(
      core_.io,
      asio::bind_executor(strand_, [self = shared_from_this(), acceptor](
                                       const asio::error_code& ec, asio::ip::tcp::socket socket) {
        {
          std::lock_guard lock(self->mutex_);
          // A handler that was still waiting when the acceptor was replaced must stop here. Going
          // on would put a second accept loop on the new acceptor.
          if (self->acceptor_.get() != acceptor) return;  // closed or replaced
        }
        if (ec) {
          if (ec != asio::error::operation_aborted) self->accept();
          return;
        }
        auto session =
            std::make_shared<Session>(self, std::move(socket), self->core_.nextSession++);
        {
          std::lock_guard lock(self->mutex_);
          // The list holds weak references, so entries of sessions that are gone are cleared as
          // new ones come.
          std::erase_if(self->sessions_, [](const auto& w) { return w.expired(); });
          // Registered before it starts, so that a call such as dropSessions can already reach it.
          self->sessions_.push_back(session);
        }
        session->start();
        self->accept();
      }));
}

// Each expiry raises the alarm and sets the timer again with everyMs, so the first delay can
// differ from the period. After shutdown the chain ends in one of two ways: a cancelled wait
// reports an error, and a handler already running meets the shutdown_ test on its next call.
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

// The flag makes later calls return at once and keeps accept and scheduleAlarm from starting
// anything new. Closing the acceptor and cancelling the timers is posted to strand_, where their
// handlers run, so it may still be pending when this returns.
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

// The port is read through port() because it can differ from the configured one, for example when
// that was 0. The other values come from config_ and need no lock, as it is not changed after
// construction.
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
    // The end is exclusive: first 33 with a count of 4 covers 33 to 36. A count of 0 covers
    // nothing.
    return channel >= first && channel < first + count;
  };
  return inRange(config_.firstAnalogChannel, config_.analogCount) ||
         inRange(config_.firstIpChannel, config_.ipCount);
}

// The pointer leads into recordings_ and is good only as long as the device lives. An unknown name
// gives null.
const Recording* Device::recordingByName(const std::string& name) const {
  for (const auto& r : recordings_)
    if (r.name == name) return &r;
  return nullptr;
}

namespace {

// The host's civil time, worked out once a second per thread: every live tick asks for
// it, and localtime_r takes a lock of the whole process.
std::int64_t hostCivilNowCached() {
  thread_local std::time_t second = -1;
  thread_local std::int64_t civil = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    civil = wire::hostCivilAt(now);
    second = now;
  }
  return civil;
}

}  // namespace

// Adding an offset to the host's time keeps the device's clock running after it has been set.
std::int64_t Device::now() const { return hostCivilNowCached() + clockOffset_.load(); }

// Stores the difference and not the time: setting 1000 when the host is at 900 gives an offset of
// 100. Recordings stay where they are, because their times were fixed in the constructor.
void Device::setClock(std::int64_t civil) { clockOffset_.store(civil - wire::hostCivilNow()); }

// A success takes one of the maxSessions places, and loggedOut has to be called once to give it
// back.
std::uint32_t Device::login(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(config_.users.begin(), config_.users.end(),
                               [&](const UserConfig& u) { return u.name == user; });
  if (it == config_.users.end()) return family_.noSuchUser;
  UserState& state = users_[user];
  const auto now = SteadyClock::now();
  // Tested before the password, so even the right one is refused until the time has passed.
  if (now < state.lockedUntil) return family_.userLocked;
  if (it->password != password) {
    // With lockAfter 3 the third wrong password in a row locks the user. That attempt still
    // answers wrongPassword; the next one meets the lock. The count starts again at 0, so three
    // more tries follow once the lock ends. A lockAfter of 0 skips the counting.
    if (config_.lockAfter > 0 && ++state.wrongInARow >= config_.lockAfter) {
      state.wrongInARow = 0;
      state.lockedUntil = now + std::chrono::seconds(config_.lockSeconds);
    }
    return family_.wrongPassword;
  }
  // Comes after the password test, so a wrong password is reported as such on a full device too. A
  // login turned away here does not reset the count of wrong ones.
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

// Finding the fault and lowering its count happen under one lock, so two sessions cannot both use
// up the last one.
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

// As in the other PTZ requests below, the channel is checked first, so ptz_ is asked only about
// channels this device has. The call into ptz_ is made without mutex_.
std::uint32_t Device::ptzControl(const wire::PtzControl& r) {
  return validChannel(r.channel) ? ptz_.control(r) : family_.badArgument;
}
std::uint32_t Device::ptzPreset(const wire::PtzPreset& r) {
  return validChannel(r.channel) ? ptz_.preset(r) : family_.badArgument;
}
std::uint32_t Device::ptzCruise(const wire::PtzCruise& r) {
  return validChannel(r.channel) ? ptz_.cruise(r) : family_.badArgument;
}
std::uint32_t Device::ptzTrack(const wire::PtzTrack& r) {
  return validChannel(r.channel) ? ptz_.track(r) : family_.badArgument;
}
std::uint32_t Device::ptzGetCruise(const wire::CruiseQuery& r, wire::CruiseList& out) {
  return validChannel(r.channel) ? ptz_.getCruise(r, out) : family_.badArgument;
}
std::uint32_t Device::ptzCommand(const wire::PtzCommand& r) {
  return validChannel(r.channel) ? ptz_.command(r) : family_.badArgument;
}
std::optional<PtzState> Device::ptzState(std::uint32_t channel) const {
  if (!validChannel(channel)) return std::nullopt;
  return ptz_.state(channel);
}

// One session at a time may hold talk. Asking again as the owner succeeds, and 0 means nobody
// holds it, so a session's number must not be 0.
bool Device::acquireTalk(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (talkOwner_ != 0 && talkOwner_ != session) return false;
  talkOwner_ = session;
  talk_.active = true;
  return true;
}

void Device::releaseTalk(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // A session that does not hold talk changes nothing, so it cannot end another one's.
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
    // Outgoing talk is counted in blocks alone; the byte count covers what comes in.
    ++talk_.blocksOut;
  }
}

TalkStats Device::talkStats() const {
  std::lock_guard lock(mutex_);
  return talk_;
}

// Changes the enabled flag and the format but not active, which follows the session that holds
// talk. Other setting numbers are refused.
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
    // A family without settings blocks answers a block that was not written with success and no
    // bytes; the others refuse it.
    return family_.settingsBlocks ? family_.badArgument : wire::kStatusOk;
  }
  out = it->second.bytes;
  return wire::kStatusOk;
}

// Without settings blocks anything is stored under its key. Otherwise the block must exist and be
// writable, and the length decides: a block without items takes exactly its own size. One of 16
// bytes with items of 4 takes 8 bytes as its first two items and refuses 6.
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
  // On a refusal out keeps its old content, unlike in readSetting, which clears it.
  if (it == states_.end()) return family_.badArgument;
  out = it->second;
  return wire::kStatusOk;
}

// Puts a block in place without the rules of writeSetting: it creates missing ones, replaces
// read-only ones and may change the size.
void Device::setSetting(std::uint32_t command, std::uint32_t channel,
                        std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  SettingBlock& block = settings_[{command, channel}];
  block.bytes = std::move(bytes);
  // A size that is no longer a whole number of items turns the block into one without items. With
  // items of 4 and 10 new bytes, writeSetting from then on accepts exactly 10.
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
  // Keeps the last pair of values for each kind.
  io_[r.kind] = {r.a, r.b};
}

// Hands out strong references, so the sessions stay alive while the caller works through them. The
// lock is released on return, so device methods that a session calls meanwhile, such as
// sessionEnded, can take it.
std::vector<std::shared_ptr<Session>> Device::liveSessions() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& w : sessions_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

void Device::raiseAlarm(const AlarmSpec& alarm) {
  wire::AlarmEvent event;
  // A message of 0 stands for "not given" and takes the family's default.
  event.message = alarm.message ? alarm.message : family_.defaultAlarmMessage;
  event.alarmType = alarm.type;
  event.inputNumber = alarm.input;
  event.channels = alarm.channels;
  event.outputs = alarm.outputs;
  // Recorded before the sessions are told, so the log has the alarm even when nobody is connected.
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

// Switches in two steps: the flag changes at once, which stops accept from starting a new wait,
// and the acceptor is then closed or opened on strand_. Asking for the state the device already
// has does nothing.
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
      // The old acceptor has to be closed before listen, which binds the same port_ again.
      if (self->acceptor_) self->acceptor_->close(ignored);
      self->acceptor_.reset();
      if (online) {
        std::string error;
        if (!self->listen(error))
          self->core_.record(self->config_.name, 0, "device.error", {{"error", error}});
      }
    }
    // Outside the block above because accept takes mutex_ itself. If listen failed there is no
    // acceptor, and accept returns at once.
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
    // Clears entries of sessions that are already gone along with the one that ended.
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
  // Indexed by the number of the stream's kind, so the order here must match that enumeration.
  static constexpr std::string_view kKindNames[] = {"live", "playback", "download", "talk"};
  std::lock_guard lock(mutex_);
  std::vector<StreamSent> out;
  for (const auto& [session, weak] : streams_) {
    const auto s = weak.lock();
    // Closed streams can still be in the list, since trackStream clears them only when a new one
    // comes.
    if (!s || s->closed()) continue;
    const auto& o = s->options();
    out.push_back({session, o.stream, std::string(kKindNames[static_cast<int>(o.kind)]), o.channel,
                   o.substream, s->sentBlocks(), s->sentBytes()});
  }
  return out;
}

}  // namespace qorv::devsim
