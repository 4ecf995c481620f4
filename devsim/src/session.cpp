// One client connection of a device: hello, then requests answered in order, and the
// streams the client opened.
#include <algorithm>

#include "device.h"
#include "request_args.h"

namespace qorv::devsim {

using nlohmann::json;
using wire::Op;

namespace {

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
  // Lowest byte first: byte 3 is the top of the 32-bit size. The kind is a real one, so the size
  // is the only thing wrong with this header.
  bytes[0] = bytes[1] = bytes[2] = 0xF0;  // size 0x7FF0F0F0
  bytes[3] = 0x7F;
  bytes[4] = static_cast<std::uint8_t>(wire::FrameKind::response);
  return bytes;
}

}  // namespace

Session::Session(std::shared_ptr<Device> device, asio::ip::tcp::socket socket, std::uint64_t id)
    : device_(std::move(device)),
      socket_(std::make_shared<wire::FramedSocket>(std::move(socket),
                                                   asio::make_strand(device_->core().io))),
      id_(id),
      delay_(socket_->strand()) {}

// The frame and close handlers hold a strong reference, so the session lives at least as long as
// the socket keeps them. The drain handler holds a weak one and does nothing once the session is
// gone.
void Session::start() {
  auto self = shared_from_this();
  // Asked after every write; the window, which moves with the streams, says when to wake
  // them. Waiting streams are woken in turn, only as many as the room may take, so that a
  // drain does not wake every stream of a busy connection to find the queue full again.
  socket_->setDrainHandler([weak = weak_from_this()] {
    if (const auto s = weak.lock()) s->wakeWaitingStreams();
  });
  socket_->start([self](const wire::FrameView& frame) { self->onFrame(frame); },
                 [self](const std::string& reason) { self->onClosed(reason); });
  log("session.open", json::object(), 0);
}

void Session::close(const std::string& reason) { socket_->close(reason); }

// Shares the free room among the streams in id order, starting after the one visited last. With
// streams 3, 5 and 9 and the cursor at 5, the visit order is 9, 3, 5. The cursor is an id, not an
// iterator, so it stays usable when its stream has been erased in between.
void Session::wakeWaitingStreams() {
  const std::size_t queued = socket_->queuedBytes();
  if (queued > window_->drainMark() || streams_.empty()) return;
  // Cannot wrap below zero as long as the window's drain mark is not above its high water, because
  // queued is at most the drain mark here.
  std::size_t room = window_->highWater() - queued;
  auto it = streams_.upper_bound(drainCursor_);
  for (std::size_t visited = 0; visited < streams_.size() && room > 0; ++visited, ++it) {
    if (it == streams_.end()) it = streams_.begin();
    drainCursor_ = it->first;
    // Only a stream that reports work uses up room, and it is charged the most it may send in one
    // wake. The min keeps the unsigned room from wrapping when less than that is left.
    if (it->second->onDrain()) room -= std::min(room, StreamProducer::kMostPerWake);
  }
}

// Hands the event over to the session's strand, where the flags are checked at the time of
// sending. An alarm for a session that has ended, logged out or not subscribed is dropped, not
// kept for later. Op, id and status are 0 because the frame answers no request.
void Session::pushAlarm(const wire::AlarmEvent& event) {
  asio::post(socket_->strand(), [self = shared_from_this(), event] {
    if (self->ended_ || !self->alarms_ || !self->loggedIn_) return;
    self->socket_->send({wire::FrameKind::alarm, 0, 0, 0, 0}, wire::encode(event));
  });
}

// Runs on the strand because it walks streams_. Playback, download and talk streams are passed
// over even if their channel matches.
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

// Until the hello has been accepted, each frame is judged as a hello: another kind and an
// undecodable payload both end the connection. Afterwards requests go to the queue, talk data is
// only counted, and a second hello falls into the default case as a protocol error.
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
      log("hello", requestArgs(*hello), -1);
      socket_->closeWithBye("unsupported protocol version " + std::to_string(hello->version));
      return;
    }
    helloDone_ = true;
    socket_->send({FrameKind::helloAck, 0, 0, 0, 0},
                  wire::encode(wire::HelloAck{wire::kProtocolVersion, device_->config().family,
                                              device_->config().name}));
    log("hello", requestArgs(*hello), 0);
    return;
  }
  switch (frame.header.kind) {
    case FrameKind::request:
      // The payload is copied because the frame is only a view, while the request may wait in the
      // queue behind a delayed one.
      queue_.push_back({static_cast<Op>(frame.header.op),
                        frame.header.id,
                        {frame.payload.begin(), frame.payload.end()}});
      processNext();
      return;
    case FrameKind::streamData:
      // Data for another id, or arriving after talk has been closed, is ignored without an error;
      // 0 means that no talk stream is open.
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

// ended_ is set first, so that work already posted to the strand finds it and returns. Producers
// are stopped explicitly, since others may still hold a pointer to them after the map is cleared.
void Session::onClosed(const std::string& reason) {
  ended_ = true;
  delay_.cancel();
  for (auto& [id, stream] : streams_) stream->stop();
  streams_.clear();
  searches_.clear();
  queue_.clear();
  // The exchange makes loggedOut run once per login: after a logout request the flag is already
  // false and the device is not told again.
  if (loggedIn_.exchange(false)) device_->loggedOut();
  device_->releaseTalk(id_);
  device_->sessionEnded(this);
  log("session.close", {{"reason", reason}}, 0);
}

// Takes requests one at a time in order of arrival. While a delayed one is pending, busy_ keeps
// later ones in the queue, so answers cannot overtake each other.
void Session::processNext() {
  while (!busy_ && !ended_ && !queue_.empty()) {
    Request request = std::move(queue_.front());
    queue_.pop_front();
    json args = json::object();
    const Handling* handled = handling(request.op);
    // Covers an op without a handler as well as a payload that does not decode. Both are answered
    // before a fault is looked up, so a malformed request does not reach takeFault.
    if (!handled || !handled->describe(request.payload, args)) {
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
      // The timer handler owns the request and its arguments until the delay is over. A cancelled
      // timer passes an error and the request is dropped; otherwise the handler processes it and
      // then resumes the queue, which this call leaves by returning.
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

// Faults come before the login check, so a configured error is sent even to a client that has not
// logged in. Drop, silent, wire garbage and error each replace the handler; other faults are
// passed on to it. A silent fault sends nothing but leaves the connection open, and the queue
// moves on.
void Session::process(Request request, json args, Fault fault) {
  const std::string op(wire::opName(request.op));
  const std::string faultText = fault ? fault->toJson().dump() : std::string();
  auto answer = [&](std::uint32_t status, std::span<const std::uint8_t> payload = {}) {
    socket_->send(
        {wire::FrameKind::response, 0, static_cast<std::uint16_t>(request.op), request.id, status},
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
  // The result of handling is used unchecked because processNext has already found the row and
  // decoded this payload.
  Outcome out = handling(request.op)->run(*this, request.payload, fault);
  answer(out.status, out.payload);
  log(op, args, out.status, faultText);
  // Runs after the response has been handed to the socket, so a stream started here cannot send
  // data ahead of the answer that tells the client its id.
  if (out.after) out.after();
}

void Session::addStream(std::uint32_t id, const std::shared_ptr<StreamProducer>& producer) {
  // The map is updated before the window is fitted, because the fit depends on the new number of
  // streams.
  streams_[id] = producer;
  window_->fit(streams_.size());
  device_->trackStream(id_, producer);
}

std::shared_ptr<StreamProducer> Session::stream(std::uint32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

}  // namespace qorv::devsim
