// One client connection of a device: hello, then requests answered in order, and the
// streams the client opened.
#include <algorithm>

#include "device.h"

namespace qorv::devsim {

using nlohmann::json;
using wire::Op;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPresetOps[] = {"?", "set", "clear", "go"};
constexpr std::string_view kCruiseOps[] = {"?", "setPreset", "setDwell", "setSpeed",
                                           "removePoint", "run", "stop"};
constexpr std::string_view kTrackOps[] = {"?", "startRecord", "stopRecord", "run", "stop"};
constexpr std::string_view kPlayActions[] = {"?",      "start",  "pause",       "resume",
                                             "faster", "slower", "setPosition", "normal"};

std::string timeText(const wire::DateTime& t) { return wire::formatDateTime(t); }

// How often a stream opened under `fault` sends junk between its blocks; 0 = never.
std::uint32_t mediaGarbageEvery(const FaultConfig& fault) {
  if (fault.garbage == "media") return fault.garbageEvery ? fault.garbageEvery : 8;
  return fault.garbage.empty() ? fault.garbageEvery : 0;
}

// Bytes where a frame should be that are none: a plausible size, then an unknown kind.
std::vector<std::uint8_t> junkBytes() {
  std::vector<std::uint8_t> bytes(64, 0xA5);
  bytes[0] = 64;  // size
  bytes[1] = bytes[2] = bytes[3] = 0;
  bytes[4] = 0xEE;  // kind
  return bytes;
}

// A frame header whose size field lies far above the wire's limit.
std::vector<std::uint8_t> oversizeHeader() {
  std::vector<std::uint8_t> bytes(wire::kFrameHeaderSize, 0);
  bytes[0] = bytes[1] = bytes[2] = 0xF0;  // size 0x7FF0F0F0
  bytes[3] = 0x7F;
  bytes[4] = static_cast<std::uint8_t>(wire::FrameKind::response);
  return bytes;
}

template <class T>
std::optional<T> decoded(std::span<const std::uint8_t> payload) {
  return wire::decode<T>(payload);
}

}  // namespace

Session::Session(std::shared_ptr<Device> device, asio::ip::tcp::socket socket, std::uint64_t id)
    : device_(std::move(device)),
      socket_(std::make_shared<wire::FramedSocket>(std::move(socket),
                                                   asio::make_strand(device_->core().io))),
      id_(id),
      delay_(socket_->strand()) {}

void Session::start() {
  auto self = shared_from_this();
  socket_->setDrainHandler(kDrainMark, [weak = weak_from_this()] {
    if (auto s = weak.lock())
      for (auto& [id, stream] : s->streams_) stream->onDrain();
  });
  socket_->start([self](const wire::FrameView& frame) { self->onFrame(frame); },
                 [self](const std::string& reason) { self->onClosed(reason); });
  log("session.open", json::object(), 0);
}

void Session::close(const std::string& reason) { socket_->close(reason); }

void Session::pushAlarm(const wire::AlarmEvent& event) {
  asio::post(socket_->strand(), [self = shared_from_this(), event] {
    if (self->ended_ || !self->alarms_ || !self->loggedIn_) return;
    self->socket_->send({wire::FrameKind::alarm, 0, 0, 0, 0}, wire::encode(event));
  });
}

void Session::keyFrame(std::uint32_t channel, bool substream) {
  asio::post(socket_->strand(), [self = shared_from_this(), channel, substream] {
    for (auto& [id, stream] : self->streams_) {
      const auto& o = stream->options();
      if (o.kind == StreamProducer::Kind::live && o.channel == channel && o.substream == substream)
        stream->keyFrame();
    }
  });
}

void Session::log(const std::string& op, json args, std::int64_t status, const std::string& fault) {
  device_->core().record(device_->config().name, id_, op, std::move(args), status, fault);
}

void Session::onFrame(const wire::FrameView& frame) {
  using wire::FrameKind;
  if (!helloDone_) {
    const auto hello = frame.header.kind == FrameKind::hello
                           ? wire::decode<wire::Hello>(frame.payload)
                           : std::nullopt;
    if (!hello) {
      log("hello", json::object(), -1, "protocol error: no hello");
      socket_->closeWithBye("protocol error: expected a hello");
      return;
    }
    if (hello->version != wire::kProtocolVersion) {
      log("hello", {{"peer", hello->peer}, {"version", hello->version}}, -1);
      socket_->closeWithBye("unsupported protocol version " + std::to_string(hello->version));
      return;
    }
    helloDone_ = true;
    socket_->send({FrameKind::helloAck, 0, 0, 0, 0},
                  wire::encode(wire::HelloAck{wire::kProtocolVersion, device_->config().family,
                                              device_->config().name}));
    log("hello", {{"peer", hello->peer}, {"version", hello->version}}, 0);
    return;
  }
  switch (frame.header.kind) {
    case FrameKind::request:
      queue_.push_back({static_cast<Op>(frame.header.op), frame.header.id,
                        {frame.payload.begin(), frame.payload.end()}});
      processNext();
      return;
    case FrameKind::streamData:
      if (talkStream_ != 0 && frame.header.id == talkStream_)
        device_->countTalk(true, frame.payload.size());
      return;
    case FrameKind::bye: {
      const auto bye = wire::decode<wire::Bye>(frame.payload);
      socket_->close("client said bye: " + (bye ? bye->reason : std::string("?")));
      return;
    }
    default:
      socket_->closeWithBye("protocol error: unexpected frame kind " +
                            std::to_string(static_cast<int>(frame.header.kind)));
      return;
  }
}

void Session::onClosed(const std::string& reason) {
  ended_ = true;
  delay_.cancel();
  for (auto& [id, stream] : streams_) stream->stop();
  streams_.clear();
  searches_.clear();
  queue_.clear();
  if (loggedIn_.exchange(false)) device_->loggedOut();
  device_->releaseTalk(id_);
  device_->sessionEnded(this);
  log("session.close", {{"reason", reason}}, 0);
}

void Session::processNext() {
  while (!busy_ && !ended_ && !queue_.empty()) {
    Request request = std::move(queue_.front());
    queue_.pop_front();
    json args = json::object();
    if (!describe(request.op, request.payload, args)) {
      socket_->send({wire::FrameKind::response, 0, static_cast<std::uint16_t>(request.op),
                     request.id, bad()});
      log(std::string(wire::opName(request.op)), {{"op", static_cast<int>(request.op)}}, bad(),
          "malformed request");
      continue;
    }
    auto fault = device_->takeFault(wire::opName(request.op), args);
    if (fault && fault->delayMs > 0) {
      busy_ = true;
      delay_.expires_after(std::chrono::milliseconds(fault->delayMs));
      delay_.async_wait([self = shared_from_this(), request = std::move(request),
                         args = std::move(args), fault](const asio::error_code& ec) mutable {
        self->busy_ = false;
        if (ec || self->ended_) return;
        self->process(std::move(request), std::move(args), fault);
        self->processNext();
      });
      return;
    }
    process(std::move(request), std::move(args), fault);
  }
}

void Session::process(Request request, json args, std::optional<FaultConfig> fault) {
  const std::string op(wire::opName(request.op));
  const std::string faultText = fault ? fault->toJson().dump() : std::string();
  auto answer = [&](std::uint32_t status, std::span<const std::uint8_t> payload = {}) {
    socket_->send({wire::FrameKind::response, 0, static_cast<std::uint16_t>(request.op),
                   request.id, status},
                  payload);
  };
  if (fault && fault->drop) {
    log(op, args, -1, faultText);
    socket_->close("fault: connection dropped on " + op);
    return;
  }
  if (fault && fault->silent) {
    log(op, args, -1, faultText);
    return;
  }
  if (fault && (fault->garbage == "wire" || fault->garbage == "oversize")) {
    socket_->sendRaw(fault->garbage == "wire" ? junkBytes() : oversizeHeader());
    log(op, args, -1, faultText);
    return;
  }
  if (fault && fault->error) {
    answer(*fault->error);
    log(op, args, *fault->error, faultText);
    return;
  }
  if (request.op != Op::login && !loggedIn_) {
    answer(device_->family().notLoggedIn);
    log(op, args, device_->family().notLoggedIn, "not logged in");
    return;
  }
  Outcome out = execute(request, fault);
  answer(out.status, out.payload);
  log(op, args, out.status, faultText);
  if (out.after) out.after();
}

bool Session::describe(Op op, std::span<const std::uint8_t> p, json& args) const {
  switch (op) {
    case Op::login: {
      auto r = decoded<wire::Credentials>(p);
      if (r) args = {{"user", r->user}};
      return r.has_value();
    }
    case Op::logout:
    case Op::alarmSubscribe:
    case Op::alarmUnsubscribe:
    case Op::talkOpen:
    case Op::timeGet:
    case Op::reportAnswer:
      return true;
    case Op::liveOpen:
    case Op::keyFrame: {
      auto r = decoded<wire::ChannelStream>(p);
      if (r) args = {{"channel", r->channel}, {"substream", r->substream}, {"kind", r->kind}};
      return r.has_value();
    }
    case Op::talkSetting: {
      auto r = decoded<wire::TalkSetting>(p);
      if (r)
        args = {{"setting", r->setting},
                {"encoding", r->encoding},
                {"bits", r->bitsPerSample},
                {"rate", r->sampleRate}};
      return r.has_value();
    }
    case Op::ptzCommand: {
      auto r = decoded<wire::PtzCommand>(p);
      if (r)
        args = {{"channel", r->channel}, {"command", r->command}, {"value1", r->value1},
                {"value2", r->value2},   {"value3", r->value3},   {"stop", r->stop}};
      return r.has_value();
    }
    case Op::liveClose:
    case Op::talkClose:
    case Op::playClose:
    case Op::downloadClose: {
      auto r = decoded<wire::StreamRef>(p);
      if (r) args = {{"stream", r->stream}};
      return r.has_value();
    }
    case Op::findNext:
    case Op::findClose: {
      auto r = decoded<wire::StreamRef>(p);
      if (r) args = {{"search", r->stream}};
      return r.has_value();
    }
    case Op::ptzControl: {
      auto r = decoded<wire::PtzControl>(p);
      if (r)
        args = {{"channel", r->channel},
                {"action", wire::ptzActionName(r->action)},
                {"stop", r->stop},
                {"speed", r->speed}};
      return r.has_value();
    }
    case Op::ptzPreset: {
      auto r = decoded<wire::PtzPreset>(p);
      if (r)
        args = {{"channel", r->channel},
                {"op", kPresetOps[static_cast<int>(r->op)]},
                {"preset", r->preset}};
      return r.has_value();
    }
    case Op::ptzCruise: {
      auto r = decoded<wire::PtzCruise>(p);
      if (r)
        args = {{"channel", r->channel},
                {"op", kCruiseOps[static_cast<int>(r->op)]},
                {"cruise", r->cruise},
                {"point", r->point},
                {"value", r->value}};
      return r.has_value();
    }
    case Op::ptzTrack: {
      auto r = decoded<wire::PtzTrack>(p);
      if (r) args = {{"channel", r->channel}, {"op", kTrackOps[static_cast<int>(r->op)]}};
      return r.has_value();
    }
    case Op::ptzGetCruise: {
      auto r = decoded<wire::CruiseQuery>(p);
      if (r) args = {{"channel", r->channel}, {"cruise", r->cruise}};
      return r.has_value();
    }
    case Op::findOpen: {
      auto r = decoded<wire::FindQuery>(p);
      if (r)
        args = {{"channel", r->channel},
                {"type", r->type},
                {"start", timeText(r->start)},
                {"end", timeText(r->end)}};
      return r.has_value();
    }
    case Op::playByName:
    case Op::downloadOpen: {
      auto r = decoded<wire::FileName>(p);
      if (r) {
        args = {{"name", r->name}};
        if (!r->refs.empty()) args["refs"] = {r->refs.ref1, r->refs.ref2, r->refs.ref3};
      }
      return r.has_value();
    }
    case Op::playByTime: {
      auto r = decoded<wire::TimeSpanQuery>(p);
      if (r)
        args = {{"channel", r->channel}, {"start", timeText(r->start)}, {"end", timeText(r->end)}};
      return r.has_value();
    }
    case Op::playControl: {
      auto r = decoded<wire::PlayControl>(p);
      if (r)
        args = {{"stream", r->stream},
                {"action", kPlayActions[static_cast<int>(r->action)]},
                {"value", r->value}};
      return r.has_value();
    }
    case Op::timeSet: {
      auto r = decoded<wire::TimeValue>(p);
      if (r) args = {{"time", timeText(r->time)}};
      return r.has_value();
    }
    case Op::configGet: {
      auto r = decoded<wire::ConfigQuery>(p);
      if (r) args = {{"command", r->command}, {"channel", r->channel}};
      return r.has_value();
    }
    case Op::stateGet: {
      auto r = decoded<wire::ConfigQuery>(p);
      if (r) args = {{"kind", r->command}};
      return r.has_value();
    }
    case Op::configSet: {
      auto r = decoded<wire::ConfigBlock>(p);
      if (r) args = {{"command", r->command}, {"channel", r->channel}, {"size", r->bytes.size()}};
      return r.has_value();
    }
    case Op::ioControl: {
      auto r = decoded<wire::IoControl>(p);
      if (r) args = {{"kind", r->kind}, {"a", r->a}, {"b", r->b}};
      return r.has_value();
    }
    case Op::relayRegister:
    case Op::relayState:
    case Op::relayOpen:
    case Op::relayConnect:
    case Op::none:
      return false;  // the relay's, not a device's
  }
  return false;
}

void Session::addStream(std::uint32_t id, const std::shared_ptr<StreamProducer>& producer) {
  streams_[id] = producer;
  device_->trackStream(id_, producer);
}

std::shared_ptr<StreamProducer> Session::stream(std::uint32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Session::Outcome Session::openRecordingStream(StreamProducer::Kind kind,
                                              std::vector<Segment> segments,
                                              const std::optional<FaultConfig>& fault) {
  const Recording& first = *segments.front().recording;
  const bool download = kind == StreamProducer::Kind::download;
  StreamProducer::Options o;
  o.kind = kind;
  o.stream = nextId_++;
  o.channel = first.channel;
  o.pace = download ? device_->config().downloadPace : device_->config().playbackPace;
  if (!download) o.head = recordingHead(first);
  wire::PlayOpened opened;
  opened.stream = o.stream;
  opened.start = wire::fromCivilSeconds(first.start + std::int64_t(segments.front().fromTick / kFrameRate));
  const Segment& last = segments.back();
  opened.stop = wire::fromCivilSeconds(last.recording->start + std::int64_t(last.toTick / kFrameRate));
  // For a whole file this is its size, exactly what a download of it delivers, padding
  // included for a family that keeps files in size units.
  const bool wholeFile = segments.size() == 1 && segments.front().fromTick == 0 &&
                         segments.front().toTick == first.ticks;
  std::uint64_t padTo = 0;
  if (wholeFile) {
    opened.size = first.size;
    if (first.size > recordingBytes(*first.video, first.ticks))
      padTo = download ? first.size : first.size - wire::kStreamHeadSize;
  } else {
    for (const auto& s : segments)
      opened.size += recordingBytes(*s.recording->video, s.toTick - s.fromTick);
  }
  o.totalBytes = opened.size;
  if (fault) {
    o.stall = fault->stall;
    o.stallAfterBlocks = fault->stallAfterBlocks;
    o.badPositions = fault->badPositions;
    o.garbageEvery = mediaGarbageEvery(*fault);
  }
  auto producer = std::make_shared<StreamProducer>(
      socket_, std::move(o),
      makeRecordingContent(std::move(segments), download, padTo, fault ? fault->startFrame : 0));
  addStream(opened.stream, producer);
  return {wire::kStatusOk, wire::encode(opened), nullptr};
}

Session::Outcome Session::execute(const Request& request, const std::optional<FaultConfig>& fault) {
  const auto& p = request.payload;
  Device& device = *device_;
  switch (request.op) {
    case Op::login: {
      if (loggedIn_) return {wire::kStatusOk, wire::encode(device.info()), nullptr};
      const auto r = decoded<wire::Credentials>(p);
      const std::uint32_t status = device.login(r->user, r->password);
      if (status != wire::kStatusOk) return {status, {}, nullptr};
      loggedIn_ = true;
      return {wire::kStatusOk, wire::encode(device.info()), nullptr};
    }
    case Op::logout:
      for (auto& [id, stream] : streams_) stream->stop();
      streams_.clear();
      searches_.clear();
      device.releaseTalk(id_);
      talkStream_ = 0;
      alarms_ = false;
      if (loggedIn_.exchange(false)) device.loggedOut();
      return {};
    case Op::alarmSubscribe:
      alarms_ = true;
      return {};
    case Op::alarmUnsubscribe:
      alarms_ = false;
      return {};

    case Op::liveOpen: {
      const auto r = decoded<wire::ChannelStream>(p);
      if (!device.validChannel(r->channel)) return {bad(), {}, nullptr};
      StreamProducer::Options o;
      o.kind = StreamProducer::Kind::live;
      o.stream = nextId_++;
      o.channel = r->channel;
      o.substream = r->substream != 0;
      o.pace = device.config().livePace;
      o.head = liveHead(r->channel, o.substream, device.now());
      if (fault) {
        o.stall = fault->stall;
        o.stallAfterBlocks = fault->stallAfterBlocks;
        o.garbageEvery = mediaGarbageEvery(*fault);
      }
      const std::uint32_t id = o.stream;
      auto producer = std::make_shared<StreamProducer>(
          socket_, std::move(o),
          makeLiveContent(r->channel, r->substream != 0, [d = device_] { return d->now(); }));
      addStream(id, producer);
      return {wire::kStatusOk, wire::encode(wire::StreamRef{id}), [producer] { producer->start(); }};
    }
    case Op::keyFrame: {
      const auto r = decoded<wire::ChannelStream>(p);
      if (!device.validChannel(r->channel)) return {bad(), {}, nullptr};
      device.keyFrame(r->channel, r->substream != 0);
      return {};
    }
    case Op::liveClose:
    case Op::playClose:
    case Op::downloadClose:
    case Op::talkClose: {
      using Kind = StreamProducer::Kind;
      const auto r = decoded<wire::StreamRef>(p);
      const auto s = stream(r->stream);
      const Kind wanted = request.op == Op::liveClose   ? Kind::live
                          : request.op == Op::playClose ? Kind::playback
                          : request.op == Op::talkClose ? Kind::talk
                                                        : Kind::download;
      if (!s || s->options().kind != wanted) return {bad(), {}, nullptr};
      s->stop();
      streams_.erase(r->stream);
      if (wanted == Kind::talk) {
        device.releaseTalk(id_);
        talkStream_ = 0;
      }
      return {};
    }

    case Op::talkSetting:
      return {device.talkSetting(*decoded<wire::TalkSetting>(p)), {}, nullptr};
    case Op::reportAnswer:
      return {};

    case Op::talkOpen: {
      if (!device.acquireTalk(id_)) return {device.family().busy, {}, nullptr};
      StreamProducer::Options o;
      o.kind = StreamProducer::Kind::talk;
      o.stream = nextId_++;
      o.pace = 1.0;
      talkStream_ = o.stream;
      const std::uint32_t id = o.stream;
      auto producer = std::make_shared<StreamProducer>(
          socket_, std::move(o), makeTalkContent(device.config().firstAnalogChannel));
      addStream(id, producer);
      return {wire::kStatusOk, wire::encode(wire::StreamRef{id}), [producer] { producer->start(); }};
    }

    case Op::ptzControl:
      return {device.ptzControl(*decoded<wire::PtzControl>(p)), {}, nullptr};
    case Op::ptzPreset:
      return {device.ptzPreset(*decoded<wire::PtzPreset>(p)), {}, nullptr};
    case Op::ptzCruise:
      return {device.ptzCruise(*decoded<wire::PtzCruise>(p)), {}, nullptr};
    case Op::ptzTrack:
      return {device.ptzTrack(*decoded<wire::PtzTrack>(p)), {}, nullptr};
    case Op::ptzCommand:
      return {device.ptzCommand(*decoded<wire::PtzCommand>(p)), {}, nullptr};
    case Op::ptzGetCruise: {
      wire::CruiseList list;
      const std::uint32_t status = device.ptzGetCruise(*decoded<wire::CruiseQuery>(p), list);
      return {status, status == wire::kStatusOk ? wire::encode(list) : std::vector<std::uint8_t>{},
              nullptr};
    }

    case Op::findOpen: {
      const auto r = decoded<wire::FindQuery>(p);
      if (!device.validChannel(r->channel) || !wire::plausible(r->start) || !wire::plausible(r->end))
        return {bad(), {}, nullptr};
      const std::int64_t from = wire::toCivilSeconds(r->start);
      const std::int64_t to = wire::toCivilSeconds(r->end);
      Search search;
      for (const auto& rec : device.recordings())
        if (rec.channel == r->channel &&
            (r->type == device.family().anyRecordType || rec.type == r->type) &&
            rec.start < to && rec.stop > from)
          search.files.push_back(&rec);
      search.readyAt = SteadyClock::now() + std::chrono::milliseconds(device.config().searchReadyMs);
      search.notReadyLeft = fault ? fault->notReady : 0;
      const std::uint32_t id = nextId_++;
      searches_[id] = std::move(search);
      return {wire::kStatusOk, wire::encode(wire::StreamRef{id}), nullptr};
    }
    case Op::findNext: {
      const auto r = decoded<wire::StreamRef>(p);
      const auto it = searches_.find(r->stream);
      if (it == searches_.end()) return {bad(), {}, nullptr};
      Search& s = it->second;
      wire::FindReply reply;
      if (s.notReadyLeft > 0) {
        --s.notReadyLeft;
        reply.status = wire::FindStatus::searching;
      } else if (SteadyClock::now() < s.readyAt) {
        reply.status = wire::FindStatus::searching;
      } else if (s.files.empty()) {
        reply.status = wire::FindStatus::none;
      } else if (s.next < s.files.size()) {
        const Recording& rec = *s.files[s.next++];
        reply.status = wire::FindStatus::found;
        reply.entry = {rec.name,
                       rec.channel,
                       wire::fromCivilSeconds(rec.start),
                       wire::fromCivilSeconds(rec.stop),
                       rec.size,
                       rec.type,
                       static_cast<std::uint8_t>(rec.locked),
                       rec.refs};
      } else {
        reply.status = wire::FindStatus::noMore;
      }
      return {wire::kStatusOk, wire::encode(reply), nullptr};
    }
    case Op::findClose: {
      const auto r = decoded<wire::StreamRef>(p);
      if (!searches_.erase(r->stream)) return {bad(), {}, nullptr};
      return {};
    }

    case Op::playByName:
    case Op::downloadOpen: {
      const auto r = decoded<wire::FileName>(p);
      const Recording* rec = device.recordingByName(r->name);
      // References, when given, must be the file's own: they say where the device keeps it.
      if (!rec || (!r->refs.empty() && r->refs != rec->refs)) return {bad(), {}, nullptr};
      return openRecordingStream(request.op == Op::downloadOpen ? StreamProducer::Kind::download
                                                                : StreamProducer::Kind::playback,
                                 {{rec, 0, rec->ticks}}, fault);
    }
    case Op::playByTime: {
      const auto r = decoded<wire::TimeSpanQuery>(p);
      if (!device.validChannel(r->channel) || !wire::plausible(r->start) || !wire::plausible(r->end))
        return {bad(), {}, nullptr};
      const std::int64_t from = wire::toCivilSeconds(r->start);
      const std::int64_t to = wire::toCivilSeconds(r->end);
      std::vector<Segment> segments;
      for (const auto& rec : device.recordings()) {
        if (rec.channel != r->channel || rec.start >= to || rec.stop <= from) continue;
        const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(0, from - rec.start)) * kFrameRate;
        const auto last = std::min<std::uint64_t>(
            rec.ticks, static_cast<std::uint64_t>(to - rec.start) * kFrameRate);
        if (first < last) segments.push_back({&rec, first, last});
      }
      if (segments.empty()) return {bad(), {}, nullptr};
      return openRecordingStream(StreamProducer::Kind::playback, std::move(segments), fault);
    }
    case Op::playControl: {
      const auto r = decoded<wire::PlayControl>(p);
      const auto s = stream(r->stream);
      if (!s || (s->options().kind != StreamProducer::Kind::playback &&
                 s->options().kind != StreamProducer::Kind::download))
        return {bad(), {}, nullptr};
      switch (r->action) {
        case wire::PlayAction::start: s->start(); break;
        case wire::PlayAction::pause: s->pause(); break;
        case wire::PlayAction::resume: s->resume(); break;
        case wire::PlayAction::faster: s->faster(); break;
        case wire::PlayAction::slower: s->slower(); break;
        case wire::PlayAction::normal: s->normalSpeed(); break;
        case wire::PlayAction::setPosition:
          if (r->value < 0 || r->value > 100) return {bad(), {}, nullptr};
          s->seekPercent(r->value);
          break;
      }
      return {};
    }

    case Op::timeSet: {
      const auto r = decoded<wire::TimeValue>(p);
      if (!wire::plausible(r->time)) return {bad(), {}, nullptr};
      device.setClock(wire::toCivilSeconds(r->time));
      return {};
    }
    case Op::timeGet:
      return {wire::kStatusOk, wire::encode(wire::TimeValue{wire::fromCivilSeconds(device.now())}),
              nullptr};
    case Op::configGet: {
      const auto r = decoded<wire::ConfigQuery>(p);
      wire::ConfigBlock block{r->command, r->channel, {}};
      const std::uint32_t status = device.readSetting(r->command, r->channel, block.bytes);
      if (status != wire::kStatusOk) return {status, {}, nullptr};
      return {wire::kStatusOk, wire::encode(block), nullptr};
    }
    case Op::configSet: {
      auto r = decoded<wire::ConfigBlock>(p);
      return {device.writeSetting(r->command, r->channel, std::move(r->bytes)), {}, nullptr};
    }
    case Op::stateGet: {
      const auto r = decoded<wire::ConfigQuery>(p);
      wire::ConfigBlock block{r->command, 0, {}};
      const std::uint32_t status = device.readState(r->command, block.bytes);
      if (status != wire::kStatusOk) return {status, {}, nullptr};
      return {wire::kStatusOk, wire::encode(block), nullptr};
    }
    case Op::ioControl:
      device.ioControl(*decoded<wire::IoControl>(p));
      return {};
    case Op::relayRegister:
    case Op::relayState:
    case Op::relayOpen:
    case Op::relayConnect:
    case Op::none:
      break;
  }
  return {bad(), {}, nullptr};
}

}  // namespace qorv::devsim
