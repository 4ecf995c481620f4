/*
 * Reads one frame from an accepted socket and lets it choose the path: greet hands a hello to
 * control, which keeps a framed session, and a relay.open or relay.connect to oneShot, then
 * serveTarget and, for a granted connect, splice. Tokens given out in a control session are looked
 * up by the one-frame connections, so a client has to register before it can open or connect. A
 * fault is taken once a request's arguments are known and before the request has any effect. The
 * tables hold weak pointers, so they let close() find live connections without keeping them alive.
 */
#include "relay.h"
#include "listen.h"
#include "request_args.h"

#include "qorv_wire/byte_pipe.h"

namespace qorv::devsim {

using nlohmann::json;
using wire::FrameKind;
using wire::Op;

namespace {

// Keeps a connection open without ever answering on it, until the peer goes.
void holdOpen(const std::shared_ptr<asio::ip::tcp::socket>& socket, const wire::Strand& strand) {
  // The one-byte buffer is shared with the handler so that it outlives this call. What arrives is
  // thrown away, and reading goes on until a read fails; the last handler then gives up its
  // reference to the socket.
  auto byte = std::make_shared<std::uint8_t>();
  socket->async_read_some(
      asio::buffer(byte.get(), 1),
      asio::bind_executor(strand, [socket, strand, byte](const asio::error_code& ec, std::size_t) {
        if (!ec) holdOpen(socket, strand);
      }));
}

// Errors are ignored because the peer may already be gone: shutdown then fails, and close still
// has to run.
void closeSocket(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// The acceptor is built on strand_, which the class declares first and so initialises first;
// accept handlers run on that strand.
Relay::Relay(SiteCore& core, std::vector<std::shared_ptr<Device>> devices,
             std::vector<FaultConfig> faults)
    : core_(core),
      devices_(std::move(devices)),
      strand_(asio::make_strand(core.io)),
      acceptor_(strand_),
      faults_(std::move(faults)) {}

// The relay must already be owned by a shared_ptr, because shared_from_this feeds the posted
// accept. A port_ of 0 is the mark of failure; accepting itself starts later, on the strand.
bool Relay::open(std::uint16_t port, std::string& error, bool* taken) {
  port_ = listenOnLoopback(acceptor_, port, "relay", error, taken);
  if (port_ == 0) return false;
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return true;
}

void Relay::close() {
  // Strong references are gathered under the lock and used after it is released, because the close
  // handler of a control connection locks mutex_ itself to erase its tokens.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
  std::vector<std::shared_ptr<wire::FramedSocket>> controls;
  std::vector<std::shared_ptr<wire::BytePipe>> pipes;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the tables: a connection that tries to register
    // afterwards sees closed_ and gives up, so none slips in between the gathering and the
    // closing.
    closed_ = true;
    for (auto& w : sockets_)
      if (auto s = w.lock()) sockets.push_back(std::move(s));
    for (auto& w : controls_)
      if (auto c = w.lock()) controls.push_back(std::move(c));
    for (auto& w : pipes_)
      if (auto p = w.lock()) pipes.push_back(std::move(p));
    sockets_.clear();
    controls_.clear();
    pipes_.clear();
  }
  // The acceptor is touched on its own strand, and the captured self keeps the relay alive until
  // this has run.
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
  });
  // Each socket is closed on its own executor (its connection's strand).
  for (auto& s : sockets) asio::post(s->get_executor(), [s] { closeSocket(*s); });
  for (auto& c : controls) c->close("simulator stopping");
  for (auto& p : pipes) p->close();
}

void Relay::addFault(FaultConfig fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void Relay::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FaultConfig> Relay::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// The free function works on the relay's own list by reference, so the lock is held throughout and
// two connections asking at once are handled one after the other.
std::optional<FaultConfig> Relay::takeFault(std::string_view op, const json& args) {
  std::lock_guard lock(mutex_);
  return devsim::takeFault(faults_, op, args);
}

void Relay::log(std::uint64_t id, std::string_view op, json args, std::int64_t status,
                const std::string& fault) {
  core_.record(kLogName, id, std::string(op), std::move(args), status, fault);
}

// Needs no lock: devices_ is const and does not change after construction. Returns null for an
// unknown serial.
std::shared_ptr<Device> Relay::deviceById(const std::string& id) const {
  for (const auto& d : devices_)
    if (d->config().serial == id) return d;
  return nullptr;
}

// Returns a copy of the name, since the control connection that owns the token may erase the entry
// as soon as the lock is released.
std::optional<std::string> Relay::clientOf(std::uint32_t token) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(token);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

void Relay::accept() {
  // The new socket gets a strand of its own, while the accept handler runs on the acceptor's
  // strand and may therefore use acceptor_ directly.
  auto strand = asio::make_strand(core_.io);
  acceptor_.async_accept(strand, [self = shared_from_this(), strand](const asio::error_code& ec,
                                                                     asio::ip::tcp::socket s) {
    // The is_open check catches an accept that had already completed when close() ran: its handler
    // arrives without an error.
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      {
        std::lock_guard lock(self->mutex_);
        // close() has gathered its sockets by now and would miss this one. Returning drops the
        // last reference, which closes the socket, and also ends the accept loop.
        if (self->closed_) return;
        std::erase_if(self->sockets_, [](const auto& w) { return w.expired(); });
        self->sockets_.push_back(socket);
      }
      self->greet(socket, strand, self->core_.nextSession++);
    }
    // Reached after a failed accept too, so that one error does not stop the relay from listening.
    self->accept();
  });
}

void Relay::greet(Socket socket, wire::Strand strand, std::uint64_t id) {
  wire::readOneFrame(
      socket, strand,
      [self = shared_from_this(), socket, strand, id](const asio::error_code& ec,
                                                      const wire::FrameHeader& header,
                                                      std::vector<std::uint8_t> payload) {
        if (ec) return closeSocket(*socket);
        Request request{header, std::move(payload)};
        if (header.kind == FrameKind::hello) return self->control(socket, strand, id, request);
        const auto op = static_cast<Op>(header.op);
        // Other request ops, relay.register among them, need a hello first and end as a protocol
        // error below.
        if (header.kind == FrameKind::request && (op == Op::relayOpen || op == Op::relayConnect))
          return self->oneShot(socket, strand, id, std::move(request));
        self->log(id, "relay.protocol", {{"kind", static_cast<int>(header.kind)}}, -1,
                  "protocol error: not a relay request");
        closeSocket(*socket);
      });
}

// Builds a session from two callbacks that share one token list. onFrame decodes a request into
// args and a serve closure, applies a fault if one matches, and otherwise runs serve; onClose
// withdraws the session's tokens.
void Relay::control(Socket socket, wire::Strand strand, std::uint64_t id, const Request& hello) {
  const auto greeting = wire::decode<wire::Hello>(hello.payload);
  if (!greeting || greeting->version != wire::kProtocolVersion) {
    log(id, "hello", json::object(), -1, "protocol error: bad hello");
    return closeSocket(*socket);
  }
  // The connection is moved out of the shared socket, so from here on it is reached through
  // controls_ and no longer through the entry in sockets_.
  auto framed = std::make_shared<wire::FramedSocket>(std::move(*socket), strand);
  // Tokens registered on this connection; they end with it. Strand only.
  auto tokens = std::make_shared<std::vector<std::uint32_t>>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(controls_, [](const auto& w) { return w.expired(); });
    controls_.push_back(framed);
  }
  // The frame handler is handed to the framed socket itself; a strong reference in it would form a
  // cycle and keep the connection alive for good.
  std::weak_ptr<wire::FramedSocket> weakFramed = framed;
  auto onFrame = [self = shared_from_this(), weakFramed, strand, id,
                  tokens](const wire::FrameView& frame) {
    auto framed = weakFramed.lock();
    if (!framed || frame.header.kind != FrameKind::request) return;
    const auto op = static_cast<Op>(frame.header.op);
    const std::uint32_t requestId = frame.header.id;
    // Repeats the op and request id so that the client can pair the answer with its request, and
    // holds the connection so that a delayed answer still has one to go to.
    auto answer = [framed, op, requestId](std::uint32_t status,
                                          std::vector<std::uint8_t> payload = {}) {
      framed->send({FrameKind::response, 0, static_cast<std::uint16_t>(op), requestId, status},
                   payload);
    };
    json args = json::object();
    // Holds the request's effect and its normal answer, put off so that a fault can delay or
    // replace them. The fault is passed in to be logged beside the outcome.
    std::function<void(const std::optional<FaultConfig>&)> serve;
    if (op == Op::relayRegister) {
      const auto r = wire::decodeRequest<Op::relayRegister>(frame.payload);
      if (!r) return answer(kBadRequest);
      args = {{"client", r->name}, {"mode", r->mode}};
      serve = [self, answer, args, id, tokens,
               name = r->name](const std::optional<FaultConfig>& fault) {
        std::uint32_t token = 0;
        {
          std::lock_guard lock(self->mutex_);
          // Tokens count up from 1 and are not handed out again when a session ends, so a stale
          // one is refused as unknown instead of standing for a newer client.
          token = self->nextToken_++;
          self->clients_[token] = name;
        }
        tokens->push_back(token);
        answer(wire::kStatusOk, wire::encodeResponse<Op::relayRegister>({token}));
        self->log(id, "relay.register", args, 0, fault ? fault->toJson().dump() : "");
      };
    } else if (op == Op::relayState) {
      const auto r = wire::decodeRequest<Op::relayState>(frame.payload);
      if (!r) return answer(kBadRequest);
      // Looked up before serve because the client's name is among the arguments a fault can match.
      // After a delay the answer still rests on this lookup, whereas the device's online state is
      // read when serve runs.
      const auto client = self->clientOf(r->token);
      args = {{"device", r->deviceId}, {"client", client.value_or("")}};
      serve = [self, answer, args, id, client,
               deviceId = r->deviceId](const std::optional<FaultConfig>& fault) {
        const std::string faultText = fault ? fault->toJson().dump() : "";
        if (!client) {
          answer(kUnknownClient);
          return self->log(id, "relay.state", args, kUnknownClient, faultText);
        }
        const auto device = self->deviceById(deviceId);
        const auto state = !device            ? wire::RelayDeviceState::unknown
                           : device->online() ? wire::RelayDeviceState::reachable
                                              : wire::RelayDeviceState::unreachable;
        answer(wire::kStatusOk, wire::encodeResponse<Op::relayState>({state}));
        self->log(id, "relay.state", args, 0, faultText);
      };
    } else {
      answer(kBadRequest);
      return self->log(id, std::string(wire::opName(op)), args, kBadRequest,
                       "not a control request");
    }
    const std::string opText(wire::opName(op));
    // Taken before serve, so a relay.register that is dropped, silenced or refused by a fault
    // creates no token.
    auto fault = self->takeFault(opText, args);
    if (fault && fault->delayMs > 0) {
      auto timer = std::make_shared<asio::steady_timer>(strand);
      timer->expires_after(std::chrono::milliseconds(fault->delayMs));
      // The copy without its delay is what remains to be done after the wait: a fault with delayMs
      // 500 and error 3 answers status 3 after half a second, and one with a delay alone goes on
      // to serve.
      FaultConfig late = *fault;
      late.delayMs = 0;
      timer->async_wait(
          [timer, serve, late, framed, answer, self, id, opText, args](const asio::error_code& ec) {
            // The session may have ended during the wait. Serving a relay.register then would add
            // a token after onClose had erased the list, and nothing would remove it.
            if (ec || framed->closed()) return;
            if (late.drop) return framed->close("fault: connection dropped on " + opText);
            if (late.silent) return self->log(id, opText, args, -1, late.toJson().dump());
            if (late.error) {
              answer(*late.error);
              return self->log(id, opText, args, *late.error, late.toJson().dump());
            }
            serve(late);
          });
      return;
    }
    if (fault && fault->drop) {
      self->log(id, opText, args, -1, fault->toJson().dump());
      return framed->close("fault: connection dropped on " + opText);
    }
    // The connection stays open and later requests on it are still handled; status -1 shows in the
    // log as no answer.
    if (fault && fault->silent) return self->log(id, opText, args, -1, fault->toJson().dump());
    if (fault && fault->error) {
      answer(*fault->error);
      return self->log(id, opText, args, *fault->error, fault->toJson().dump());
    }
    serve(fault);
  };
  auto onClose = [self = shared_from_this(), tokens, id](const std::string& reason) {
    {
      std::lock_guard lock(self->mutex_);
      for (const std::uint32_t t : *tokens) self->clients_.erase(t);
    }
    self->log(id, "relay.close", {{"reason", reason}}, 0);
  };
  framed->start(std::move(onFrame), std::move(onClose));
  framed->send({FrameKind::helloAck, 0, 0, 0, 0},
               wire::encode(wire::HelloAck{wire::kProtocolVersion, "relay", kLogName}));
  log(id, "hello", requestArgs(*greeting), 0);
}

void Relay::oneShot(Socket socket, wire::Strand strand, std::uint64_t id, Request request) {
  const auto target = wire::decode<wire::RelayTarget>(request.payload);
  const auto op = static_cast<Op>(request.header.op);
  if (!target) {
    log(id, std::string(wire::opName(op)), json::object(), kBadRequest, "malformed request");
    return closeSocket(*socket);
  }
  const auto client = clientOf(target->token);
  // An unknown token gives an empty client name here and is refused later, in serveTarget, so a
  // fault can act on the request first.
  json args = {{"device", target->deviceId}, {"client", client.value_or("")}};
  if (op == Op::relayOpen) args["port"] = target->remotePort;
  auto fault = takeFault(wire::opName(op), args);
  if (fault && fault->delayMs > 0) {
    // The handler owns the timer; otherwise the timer would be destroyed on return and the wait
    // cancelled.
    auto timer = std::make_shared<asio::steady_timer>(strand);
    timer->expires_after(std::chrono::milliseconds(fault->delayMs));
    timer->async_wait([self = shared_from_this(), timer, socket, strand, id,
                       request = std::move(request), fault,
                       args](const asio::error_code& ec) mutable {
      if (ec) return;
      self->serveTarget(socket, strand, id, request, fault, std::move(args));
    });
    return;
  }
  serveTarget(socket, strand, id, request, fault, std::move(args));
}

// A delayed fault still carries its delayMs when it gets here, but the wait is over and nothing
// below looks at it. Drop comes before silent, and silent before error.
void Relay::serveTarget(Socket socket, wire::Strand strand, std::uint64_t id,
                        const Request& request, std::optional<FaultConfig> fault, json args) {
  const auto op = static_cast<Op>(request.header.op);
  const std::string opText(wire::opName(op));
  const std::string faultText = fault ? fault->toJson().dump() : "";
  // Captures request by reference, so it has to be called before serveTarget returns. The header
  // is built during that call, and the completion handler holds just the socket.
  auto reply = [socket, strand, &request, op](std::uint32_t status, bool thenClose) {
    wire::writeOneFrame(
        socket, strand,
        {FrameKind::response, 0, static_cast<std::uint16_t>(op), request.header.id, status}, {},
        [socket, thenClose](const asio::error_code&) {
          if (thenClose) closeSocket(*socket);
        });
  };
  if (fault && fault->drop) {
    log(id, opText, args, -1, faultText);
    return closeSocket(*socket);
  }
  if (fault && fault->silent) {
    log(id, opText, args, -1, faultText);
    return holdOpen(socket, strand);
  }
  if (fault && fault->error) {
    log(id, opText, args, *fault->error, faultText);
    return reply(*fault->error, true);
  }
  // oneShot has already decoded this same payload with success, so target is set and may be used
  // unchecked.
  const auto target = wire::decode<wire::RelayTarget>(request.payload);
  std::uint32_t status = wire::kStatusOk;
  std::shared_ptr<Device> device;
  // The first failing check decides the status: an unregistered token asking for a device that
  // does not exist gets 1, not 2. The token is looked up afresh, since its session may have ended
  // during a delay.
  if (!clientOf(target->token)) {
    status = kUnknownClient;
  } else if (!(device = deviceById(target->deviceId))) {
    status = kUnknownDevice;
  } else if (!device->online()) {
    status = kUnreachable;
  }
  // A relay.open ends here whatever the status; a relay.connect does so when it is refused.
  if (status != wire::kStatusOk || op == Op::relayOpen) {
    log(id, opText, args, status, faultText);
    return reply(status, true);
  }
  splice(socket, strand, id, request, device, std::move(args), faultText);
}

void Relay::splice(Socket client, wire::Strand strand, std::uint64_t id, const Request& request,
                   std::shared_ptr<Device> device, json args, std::string faultText) {
  auto toDevice = std::make_shared<asio::ip::tcp::socket>(strand);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), device->port());
  // Copied out because request belongs to the caller and may be gone when the connect completes.
  const std::uint32_t requestId = request.header.id;
  toDevice->async_connect(
      endpoint,
      asio::bind_executor(strand, [self = shared_from_this(), client, toDevice, strand, id,
                                   requestId, args, faultText](const asio::error_code& ec) {
        const auto op = static_cast<std::uint16_t>(Op::relayConnect);
        // A device that counts as online but cannot be connected to is reported like an offline
        // one, with status 3.
        if (ec) {
          self->log(id, "relay.connect", args, kUnreachable, faultText);
          wire::writeOneFrame(client, strand, {FrameKind::response, 0, op, requestId, kUnreachable},
                              {}, [client](const asio::error_code&) { closeSocket(*client); });
          return;
        }
        // The OK is sent after the device side is connected, and the pipe starts after the OK is
        // written, so no device bytes can get ahead of the answer.
        wire::writeOneFrame(
            client, strand, {FrameKind::response, 0, op, requestId, wire::kStatusOk}, {},
            [self, client, toDevice, strand, id, args, faultText](const asio::error_code& wec) {
              if (wec) {
                closeSocket(*client);
                closeSocket(*toDevice);
                return;
              }
              auto pipe = std::make_shared<wire::BytePipe>(std::move(*client), std::move(*toDevice),
                                                           strand);
              {
                std::lock_guard lock(self->mutex_);
                // The relay closed while the connect was under way and its close() did not see
                // this pipe, so it is closed here.
                if (self->closed_) return pipe->close();
                std::erase_if(self->pipes_, [](const auto& w) { return w.expired(); });
                self->pipes_.push_back(pipe);
              }
              self->log(id, "relay.connect", args, 0, faultText);
              pipe->start();
            });
      }));
}

}  // namespace qorv::devsim
