// What a device does with each request: one handler per row of wire::kOpTable, and the
// dispatch table derived from the rows.
#include <algorithm>

#include "device.h"
#include "request_args.h"

namespace qorv::devsim {

using nlohmann::json;
using wire::Op;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How often a stream opened under `fault` sends junk between its blocks; 0 = never.
std::uint32_t mediaGarbageEvery(const FaultConfig& fault) {
  // Media garbage without an interval gets 8. An interval without a garbage kind counts as media
  // garbage too: an empty kind with 5 gives 5. Other kinds, such as "wire", give 0 because process
  // deals with them itself.
  if (fault.garbage == "media") return fault.garbageEvery ? fault.garbageEvery : 8;
  return fault.garbage.empty() ? fault.garbageEvery : 0;
}

}  // namespace

// ---- Session and alarms ------------------------------------------------------------

template <>
Session::Outcome Session::on<Op::login>(const wire::Credentials& r, const Fault&) {
  // A second login on the same connection gets the device info again without another call to
  // device_->login, so that the one loggedOut at the end still matches one login.
  if (loggedIn_)
    return {wire::kStatusOk, wire::encodeResponse<Op::login>(device_->info()), nullptr};
  // On refusal the device's status goes to the client as it is and loggedIn_ stays false, so the
  // client may try again on the same connection.
  const std::uint32_t status = device_->login(r.user, r.password);
  if (status != wire::kStatusOk) return {status, {}, nullptr};
  loggedIn_ = true;
  return {wire::kStatusOk, wire::encodeResponse<Op::login>(device_->info()), nullptr};
}

// Undoes what the session has opened but keeps the connection, so the client can log in again.
// nextId_ is not reset, so streams and searches opened later do not get the ids of those ended
// here. Clearing alarms_ means that a new login has to subscribe again.
template <>
Session::Outcome Session::on<Op::logout>(const wire::NoBody&, const Fault&) {
  for (auto& [id, stream] : streams_) stream->stop();
  streams_.clear();
  window_->fit(0);
  searches_.clear();
  device_->releaseTalk(id_);
  talkStream_ = 0;
  alarms_ = false;
  if (loggedIn_.exchange(false)) device_->loggedOut();
  return {};
}

// Only sets the flag that pushAlarm reads on the strand; alarms from before the subscription are
// not sent afterwards.
template <>
Session::Outcome Session::on<Op::alarmSubscribe>(const wire::NoBody&, const Fault&) {
  alarms_ = true;
  return {};
}

template <>
Session::Outcome Session::on<Op::alarmUnsubscribe>(const wire::NoBody&, const Fault&) {
  alarms_ = false;
  return {};
}

// Accepted without effect, so that a client which sends it gets an answer.
template <>
Session::Outcome Session::on<Op::reportAnswer>(const wire::NoBody&, const Fault&) {
  return {};
}

// ---- Live view and talk ------------------------------------------------------------

template <>
Session::Outcome Session::on<Op::liveOpen>(const wire::ChannelStream& r, const Fault& fault) {
  // The channel is checked before an id is taken, so a refused request leaves the session
  // unchanged.
  if (!device_->validChannel(r.channel)) return {bad(), {}, nullptr};
  StreamProducer::Options o;
  o.kind = StreamProducer::Kind::live;
  o.stream = nextId_++;
  o.channel = r.channel;
  o.substream = r.substream != 0;
  o.pace = device_->config().livePace;
  o.head = liveHead(r.channel, o.substream, device_->now());
  if (fault) {
    o.stall = fault->stall;
    o.stallAfterBlocks = fault->stallAfterBlocks;
    o.garbageEvery = mediaGarbageEvery(*fault);
  }
  // Copied out because o is moved into the producer below, while the id is still needed for the
  // map and the response.
  const std::uint32_t id = o.stream;
  // The content gets the clock as a function, so it can ask for the device's time whenever it
  // needs it and is not tied to the time of opening. The captured pointer also keeps the device
  // alive.
  auto producer = std::make_shared<StreamProducer>(
      socket_, window_, std::move(o),
      makeLiveContent(r.channel, r.substream != 0, [d = device_] { return d->now(); }));
  addStream(id, producer);
  // The producer is started by the outcome's after step, once process has sent the response with
  // the id.
  return {wire::kStatusOk, wire::encodeResponse<Op::liveOpen>({id}),
          [producer] { producer->start(); }};
}

template <>
Session::Outcome Session::on<Op::keyFrame>(const wire::ChannelStream& r, const Fault&) {
  if (!device_->validChannel(r.channel)) return {bad(), {}, nullptr};
  // Goes through the device and not through this session's own streams, so the client need not
  // have the live stream open itself. Session::keyFrame does the matching within one session.
  device_->keyFrame(r.channel, r.substream != 0);
  return {};
}

// Ends a stream of this session, which must be of `kind`.
Session::Outcome Session::closeStream(std::uint32_t id, StreamProducer::Kind kind) {
  const auto s = stream(id);
  // An unknown id and an id of another kind get the same answer, and the stream keeps running: a
  // live close sent with a talk id does not end the talk.
  if (!s || s->options().kind != kind) return {bad(), {}, nullptr};
  s->stop();
  streams_.erase(id);
  window_->fit(streams_.size());
  // Talk also holds a claim on the device, which must be given back before another session can
  // acquire it. With talkStream_ at 0, onFrame ignores talk data that is still on its way.
  if (kind == StreamProducer::Kind::talk) {
    device_->releaseTalk(id_);
    talkStream_ = 0;
  }
  return {};
}

template <>
Session::Outcome Session::on<Op::liveClose>(const wire::StreamRef& r, const Fault&) {
  return closeStream(r.stream, StreamProducer::Kind::live);
}

template <>
Session::Outcome Session::on<Op::talkOpen>(const wire::NoBody&, const Fault&) {
  // Talk is claimed under the session's id before anything is created; if the claim fails, the
  // family's own busy code is returned. The claim is given back by closeStream, logout or
  // onClosed.
  if (!device_->acquireTalk(id_)) return {device_->family().busy, {}, nullptr};
  StreamProducer::Options o;
  o.kind = StreamProducer::Kind::talk;
  o.stream = nextId_++;
  o.pace = 1.0;
  // From here on onFrame counts the client's data frames with this id, so the one id serves both
  // directions.
  talkStream_ = o.stream;
  const std::uint32_t id = o.stream;
  auto producer = std::make_shared<StreamProducer>(
      socket_, window_, std::move(o), makeTalkContent(device_->config().firstAnalogChannel));
  addStream(id, producer);
  return {wire::kStatusOk, wire::encodeResponse<Op::talkOpen>({id}),
          [producer] { producer->start(); }};
}

template <>
Session::Outcome Session::on<Op::talkClose>(const wire::StreamRef& r, const Fault&) {
  return closeStream(r.stream, StreamProducer::Kind::talk);
}

template <>
Session::Outcome Session::on<Op::talkSetting>(const wire::TalkSetting& r, const Fault&) {
  return {device_->talkSetting(r), {}, nullptr};
}

// ---- PTZ ---------------------------------------------------------------------------

template <>
Session::Outcome Session::on<Op::ptzControl>(const wire::PtzControl& r, const Fault&) {
  // The PTZ handlers leave checking and state to the device and send its status back unchanged,
  // without a payload unless something was asked for.
  return {device_->ptzControl(r), {}, nullptr};
}
template <>
Session::Outcome Session::on<Op::ptzPreset>(const wire::PtzPreset& r, const Fault&) {
  return {device_->ptzPreset(r), {}, nullptr};
}
template <>
Session::Outcome Session::on<Op::ptzCruise>(const wire::PtzCruise& r, const Fault&) {
  return {device_->ptzCruise(r), {}, nullptr};
}
template <>
Session::Outcome Session::on<Op::ptzTrack>(const wire::PtzTrack& r, const Fault&) {
  return {device_->ptzTrack(r), {}, nullptr};
}
template <>
Session::Outcome Session::on<Op::ptzCommand>(const wire::PtzCommand& r, const Fault&) {
  return {device_->ptzCommand(r), {}, nullptr};
}
template <>
Session::Outcome Session::on<Op::ptzGetCruise>(const wire::CruiseQuery& r, const Fault&) {
  wire::CruiseList list;
  const std::uint32_t status = device_->ptzGetCruise(r, list);
  // The list is sent only with a good status; otherwise the client gets the bare code.
  if (status != wire::kStatusOk) return {status, {}, nullptr};
  return {status, wire::encodeResponse<Op::ptzGetCruise>(list), nullptr};
}

// ---- Recordings --------------------------------------------------------------------

template <>
Session::Outcome Session::on<Op::findOpen>(const wire::FindQuery& r, const Fault& fault) {
  const Device& device = *device_;
  // Times are checked before the conversion to seconds, so the comparisons below work on plausible
  // values only.
  if (!device.validChannel(r.channel) || !wire::plausible(r.start) || !wire::plausible(r.end))
    return {bad(), {}, nullptr};
  const std::int64_t from = wire::toCivilSeconds(r.start);
  const std::int64_t to = wire::toCivilSeconds(r.end);
  Search search;
  // A file matches if it overlaps the span, with both ends exclusive. For a query from 100 to 200,
  // a file from 50 to 101 is found, but one from 50 to 100 or from 200 to 260 is not. The family's
  // anyRecordType matches files of each type. The search keeps pointers into the device's list, so
  // it relies on those elements staying in place.
  for (const auto& rec : device.recordings())
    if (rec.channel == r.channel &&
        (r.type == device.family().anyRecordType || rec.type == r.type) && rec.start < to &&
        rec.stop > from)
      search.files.push_back(&rec);
  // Uses the steady clock, so setting the device's time does not shorten or lengthen the wait.
  search.readyAt = SteadyClock::now() + std::chrono::milliseconds(device.config().searchReadyMs);
  search.notReadyLeft = fault ? fault->notReady : 0;
  const std::uint32_t id = nextId_++;
  searches_[id] = std::move(search);
  // Finding nothing is no error here: the search opens normally and findNext reports it.
  return {wire::kStatusOk, wire::encodeResponse<Op::findOpen>({id}), nullptr};
}

template <>
Session::Outcome Session::on<Op::findNext>(const wire::StreamRef& r, const Fault&) {
  const auto it = searches_.find(r.stream);
  if (it == searches_.end()) return {bad(), {}, nullptr};
  Search& s = it->second;
  wire::FindReply reply;
  // The fault's count is used up first, one per call, whatever the time; only then does readyAt
  // matter. With a count of 1, two files and the wait already over, the calls return searching,
  // found, found, noMore, and noMore again from then on. A search without matches gives none,
  // never noMore.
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
  return {wire::kStatusOk, wire::encodeResponse<Op::findNext>(reply), nullptr};
}

template <>
Session::Outcome Session::on<Op::findClose>(const wire::StreamRef& r, const Fault&) {
  // erase returns the number of entries removed, so closing an unknown or already closed search is
  // refused.
  if (!searches_.erase(r.stream)) return {bad(), {}, nullptr};
  return {};
}

Session::Outcome Session::openRecordingStream(StreamProducer::Kind kind,
                                              std::vector<Segment> segments, const Fault& fault) {
  // Needs at least one segment: openFile passes exactly one, and playByTime refuses an empty list.
  // first refers to the recording itself, not to the vector, so it outlives the move below.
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
  // Ticks become whole seconds and the remainder is dropped. If kFrameRate were 25, a fromTick of
  // 260 would put the start 10 seconds into the file.
  opened.start =
      wire::fromCivilSeconds(first.start + std::int64_t(segments.front().fromTick / kFrameRate));
  const Segment& last = segments.back();
  opened.stop =
      wire::fromCivilSeconds(last.recording->start + std::int64_t(last.toTick / kFrameRate));
  // For a whole file this is its size, exactly what a download of it delivers, padding
  // included for a family that keeps files in size units.
  const bool wholeFile = segments.size() == 1 && segments.front().fromTick == 0 &&
                         segments.front().toTick == first.ticks;
  // Stays 0 when there is nothing to pad. If the file is listed with 4096 bytes but its video
  // makes 4000, a download is padded to 4096. Playback sends its head separately through o.head,
  // so its content is padded to 4096 less kStreamHeadSize.
  std::uint64_t padTo = 0;
  if (wholeFile) {
    opened.size = first.size;
    if (first.size > recordingBytes(*first.video, first.ticks))
      padTo = download ? first.size : first.size - media::kStreamHeadSize;
  } else {
    // For a part of a file, or several files, the size is the sum of the video in the chosen tick
    // ranges; the padding of the files is left out.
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
  // segments is moved away here. last refers into that vector, so it must not be used after this
  // point.
  auto producer = std::make_shared<StreamProducer>(
      socket_, window_, std::move(o),
      makeRecordingContent(std::move(segments), download, padTo, fault ? fault->startFrame : 0));
  addStream(opened.stream, producer);
  // There is no after step, unlike for live and talk: the producer waits until the client sends
  // playControl with start.
  return {wire::kStatusOk, wire::encode(opened), nullptr};
}

// Plays or downloads one whole file, named by its name and, when given, its references.
Session::Outcome Session::openFile(const wire::FileName& r, StreamProducer::Kind kind,
                                   const Fault& fault) {
  const Recording* rec = device_->recordingByName(r.name);
  // References, when given, must be the file's own: they say where the device keeps it.
  if (!rec || (!r.refs.empty() && r.refs != rec->refs)) return {bad(), {}, nullptr};
  // The range from 0 to rec->ticks is what openRecordingStream recognises as a whole file, so the
  // client is told the file's listed size.
  return openRecordingStream(kind, {{rec, 0, rec->ticks}}, fault);
}

template <>
Session::Outcome Session::on<Op::playByName>(const wire::FileName& r, const Fault& fault) {
  return openFile(r, StreamProducer::Kind::playback, fault);
}

template <>
Session::Outcome Session::on<Op::downloadOpen>(const wire::FileName& r, const Fault& fault) {
  return openFile(r, StreamProducer::Kind::download, fault);
}

template <>
Session::Outcome Session::on<Op::playByTime>(const wire::TimeSpanQuery& r, const Fault& fault) {
  if (!device_->validChannel(r.channel) || !wire::plausible(r.start) || !wire::plausible(r.end))
    return {bad(), {}, nullptr};
  const std::int64_t from = wire::toCivilSeconds(r.start);
  const std::int64_t to = wire::toCivilSeconds(r.end);
  std::vector<Segment> segments;
  // Cuts each overlapping file to the requested span, in the order of the device's list; the first
  // segment gives the reported start and the last one the stop. For a request from 1100 to 1700, a
  // file from 1000 to 1600 gives ticks 100 to 600 times kFrameRate, and one starting at 1600 gives
  // 0 to 100 times kFrameRate, unless its own ticks end sooner.
  for (const auto& rec : device_->recordings()) {
    // Besides choosing the files, this makes to - rec.start positive, which the unsigned cast
    // below needs. from - rec.start may still be negative, hence the max with 0.
    if (rec.channel != r.channel || rec.start >= to || rec.stop <= from) continue;
    const auto first =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, from - rec.start)) * kFrameRate;
    const auto last =
        std::min<std::uint64_t>(rec.ticks, static_cast<std::uint64_t>(to - rec.start) * kFrameRate);
    // Drops a file whose ticks end before the requested start, which can happen when it holds
    // fewer ticks than its start and stop times suggest.
    if (first < last) segments.push_back({&rec, first, last});
  }
  if (segments.empty()) return {bad(), {}, nullptr};
  return openRecordingStream(StreamProducer::Kind::playback, std::move(segments), fault);
}

template <>
Session::Outcome Session::on<Op::playControl>(const wire::PlayControl& r, const Fault&) {
  const auto s = stream(r.stream);
  // Live and talk streams cannot be controlled this way: they are refused like an unknown id.
  if (!s || (s->options().kind != StreamProducer::Kind::playback &&
             s->options().kind != StreamProducer::Kind::download))
    return {bad(), {}, nullptr};
  switch (r.action) {
    case wire::PlayAction::start: s->start(); break;
    case wire::PlayAction::pause: s->pause(); break;
    case wire::PlayAction::resume: s->resume(); break;
    case wire::PlayAction::faster: s->faster(); break;
    case wire::PlayAction::slower: s->slower(); break;
    case wire::PlayAction::normal: s->normalSpeed(); break;
    case wire::PlayAction::setPosition:
      // Both ends are allowed, so 0 and 100 are valid positions; a value outside is refused before
      // the producer sees it.
      if (r.value < 0 || r.value > 100) return {bad(), {}, nullptr};
      s->seekPercent(r.value);
      break;
  }
  return {};
}

template <>
Session::Outcome Session::on<Op::playClose>(const wire::StreamRef& r, const Fault&) {
  return closeStream(r.stream, StreamProducer::Kind::playback);
}

template <>
Session::Outcome Session::on<Op::downloadClose>(const wire::StreamRef& r, const Fault&) {
  return closeStream(r.stream, StreamProducer::Kind::download);
}

// ---- Clock, settings, states, outputs ----------------------------------------------

template <>
Session::Outcome Session::on<Op::timeSet>(const wire::TimeValue& r, const Fault&) {
  // An implausible time is refused before the conversion, so the device's clock keeps running as
  // it was.
  if (!wire::plausible(r.time)) return {bad(), {}, nullptr};
  device_->setClock(wire::toCivilSeconds(r.time));
  return {};
}

template <>
Session::Outcome Session::on<Op::timeGet>(const wire::NoBody&, const Fault&) {
  return {wire::kStatusOk,
          wire::encodeResponse<Op::timeGet>({wire::fromCivilSeconds(device_->now())}), nullptr};
}

template <>
Session::Outcome Session::on<Op::configGet>(const wire::ConfigQuery& r, const Fault&) {
  // The reply repeats the command and channel of the request, and readSetting fills in the bytes.
  // On failure the block is thrown away and only the status is sent.
  wire::ConfigBlock block{r.command, r.channel, {}};
  const std::uint32_t status = device_->readSetting(r.command, r.channel, block.bytes);
  if (status != wire::kStatusOk) return {status, {}, nullptr};
  return {wire::kStatusOk, wire::encodeResponse<Op::configGet>(block), nullptr};
}

template <>
Session::Outcome Session::on<Op::configSet>(const wire::ConfigBlock& r, const Fault&) {
  return {device_->writeSetting(r.command, r.channel, r.bytes), {}, nullptr};
}

template <>
Session::Outcome Session::on<Op::stateGet>(const wire::ConfigQuery& r, const Fault&) {
  // States are looked up by command alone: the channel of the request is not used, and the reply
  // carries 0.
  wire::ConfigBlock block{r.command, 0, {}};
  const std::uint32_t status = device_->readState(r.command, block.bytes);
  if (status != wire::kStatusOk) return {status, {}, nullptr};
  return {wire::kStatusOk, wire::encodeResponse<Op::stateGet>(block), nullptr};
}

template <>
Session::Outcome Session::on<Op::ioControl>(const wire::IoControl& r, const Fault&) {
  // The device call gives no status back, so the client gets the same answer whatever the request
  // holds.
  device_->ioControl(r);
  return {};
}

// ---- The dispatch table ------------------------------------------------------------

// Row I of wire::kOpTable as the device sees it: the relay's ops have no handling here.
template <std::size_t I>
constexpr Session::Handling Session::handlingOf() {
  // The op is read from the row's type, which makes it a compile-time constant that can select
  // on<op> and the matching decoder.
  constexpr const auto& decl = std::get<I>(wire::kOpTable);
  constexpr Op op = std::remove_cvref_t<decltype(decl)>::op;
  // The branch not taken is not instantiated, so a relay row needs no on<op> here. Its null
  // describe makes handling skip it, and processNext then answers as for a malformed request.
  if constexpr ((decl.senders & wire::kSentToRelay) != 0) {
    return {op, nullptr, nullptr};
  } else {
    return {op,
            [](std::span<const std::uint8_t> payload, json& args) {
              // Decodes once to check the payload and to fill args for the log and the fault
              // lookup. args is left alone if decoding fails.
              const auto r = wire::decodeRequest<op>(payload);
              if (r) args = describeRequest<op>(*r);
              return r.has_value();
            },
            [](Session& session, std::span<const std::uint8_t> payload, const Fault& fault) {
              // Decodes the same bytes a second time and dereferences the result unchecked, so
              // describe must have succeeded on this payload first.
              return session.on<op>(*wire::decodeRequest<op>(payload), fault);
            }};
  }
}

const Session::Handling* Session::handling(Op op) {
  // Builds one entry per row at compile time. The table is static, so the pointers returned below
  // stay valid after the call.
  static constexpr auto kHandlings = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Handling, sizeof...(I)>{handlingOf<I>()...};
  }
  (std::make_index_sequence<wire::kOps.size()>{});
  for (const Handling& h : kHandlings)
    if (h.op == op && h.describe) return &h;
  return nullptr;
}

}  // namespace qorv::devsim
