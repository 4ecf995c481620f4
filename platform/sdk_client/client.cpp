#include "qorv_sdk_client/client.h"

namespace qorv::sdk_client {

std::optional<asio::ip::address_v4> loopbackAddress(const std::string& text) {
  if (text == "localhost") return asio::ip::address_v4::loopback();
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(text, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

namespace {

// State of one connect attempt, shared with its completion handler.
struct ConnectAttempt {
  explicit ConnectAttempt(asio::io_context& io) : socket(io), strand(asio::make_strand(io)) {}
  asio::ip::tcp::socket socket;
  wire::FramedSocket::Strand strand;
  std::mutex mutex;
  std::condition_variable doneCv;
  bool done = false;
  asio::error_code result;
};

}  // namespace

std::shared_ptr<WireClient> WireClient::connect(asio::io_context& io, const std::string& address,
                                                std::uint16_t port, Millis deadline,
                                                const std::string& peerName, Transport& error,
                                                wire::HelloAck* ack) {
  const auto target = loopbackAddress(address);
  if (!target || port == 0) {
    error = Transport::unreachable;
    return nullptr;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto attempt = std::make_shared<ConnectAttempt>(io);
  asio::post(attempt->strand, [attempt, endpoint = asio::ip::tcp::endpoint(*target, port)] {
    attempt->socket.async_connect(
        endpoint, asio::bind_executor(attempt->strand, [attempt](const asio::error_code& ec) {
          std::lock_guard lock(attempt->mutex);
          attempt->done = true;
          attempt->result = ec;
          attempt->doneCv.notify_all();
        }));
  });
  {
    std::unique_lock lock(attempt->mutex);
    if (!attempt->doneCv.wait_until(lock, until, [&] { return attempt->done; })) {
      lock.unlock();
      asio::post(attempt->strand, [attempt] {
        asio::error_code ignored;
        attempt->socket.close(ignored);
      });
      error = Transport::unreachable;
      return nullptr;
    }
    if (attempt->result) {
      error = Transport::unreachable;
      return nullptr;
    }
  }

  auto client = std::make_shared<WireClient>(std::make_shared<wire::FramedSocket>(
      std::move(attempt->socket), attempt->strand, wire::FramedSocket::kLargeRead));
  std::weak_ptr<WireClient> weak = client;
  client->socket_->setReadEndHandler([weak] {
    if (auto c = weak.lock())
      if (c->onReadEnd_) c->onReadEnd_();
  });
  client->socket_->start(
      [weak](const wire::FrameView& frame) {
        if (auto c = weak.lock()) c->onFrame(frame);
      },
      [weak](const std::string& reason) {
        if (auto c = weak.lock()) c->onClosed(reason);
      });
  client->socket_->send({wire::FrameKind::hello, 0, 0, 0, 0},
                        encode(wire::Hello{wire::kProtocolVersion, peerName}));

  std::unique_lock lock(client->mutex_);
  const bool answered = client->answered_.wait_until(
      lock, until, [&] { return client->helloAck_.has_value() || client->isClosed_; });
  if (!answered) {
    lock.unlock();
    client->close("no hello from the device");
    error = Transport::timeout;
    return nullptr;
  }
  if (!client->helloAck_ || client->helloAck_->version != wire::kProtocolVersion) {
    const bool gotAck = client->helloAck_.has_value();
    lock.unlock();
    client->close(gotAck ? "unsupported protocol version" : "closed during hello");
    error = gotAck ? Transport::protocol : Transport::closed;
    return nullptr;
  }
  if (ack) *ack = *client->helloAck_;
  error = Transport::ok;
  return client;
}

WireClient::WireClient(std::shared_ptr<wire::FramedSocket> socket) : socket_(std::move(socket)) {}

WireClient::~WireClient() { socket_->close("client released"); }

void WireClient::start(PushHandler onPush, CloseHandler onClose, ReadEndHandler onReadEnd) {
  bool closedAlready = false;
  {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(onClose);
    closedAlready = isClosed_;
  }
  asio::post(socket_->strand(), [self = shared_from_this(), onPush = std::move(onPush),
                                 onReadEnd = std::move(onReadEnd), closedAlready]() mutable {
    self->onPush_ = std::move(onPush);
    self->onReadEnd_ = std::move(onReadEnd);
    if (closedAlready) {
      CloseHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = std::move(self->onClose_);
      }
      if (handler) handler("closed before start");
    }
  });
}

Reply WireClient::request(wire::Op op, std::span<const std::uint8_t> payload, Millis deadline,
                          AnswerHook onAnswer) {
  auto pending = std::make_shared<Pending>();
  pending->hook = std::move(onAnswer);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return {Transport::closed, 0, {}};
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = pending;
    if (pauseWanted_) socket_->resumeReading();
  }
  if (!socket_->send({wire::FrameKind::request, 0, static_cast<std::uint16_t>(op), id, 0},
                     payload)) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return {Transport::closed, 0, {}};
  }
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, deadline, [&] { return pending->done; });
  pending_.erase(id);
  if (pauseWanted_ && pending_.empty()) socket_->pauseReading();
  if (!pending->done) return {Transport::timeout, 0, {}};
  return std::move(pending->reply);
}

bool WireClient::sendStream(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
  return socket_->send({wire::FrameKind::streamData, 0, 0, stream, 0}, bytes);
}

void WireClient::close(const std::string& reason) { socket_->close(reason); }

void WireClient::pauseReading() {
  std::lock_guard lock(mutex_);
  pauseWanted_ = true;
  if (pending_.empty()) socket_->pauseReading();
}

void WireClient::resumeReading() {
  std::lock_guard lock(mutex_);
  pauseWanted_ = false;
  socket_->resumeReading();
}

void WireClient::onFrame(const wire::FrameView& frame) {
  switch (frame.header.kind) {
    case wire::FrameKind::helloAck: {
      auto ack = wire::decode<wire::HelloAck>(frame.payload);
      std::lock_guard lock(mutex_);
      if (!ack) {
        socket_->close("protocol error: bad hello answer");
        return;
      }
      helloAck_ = std::move(ack);
      answered_.notify_all();
      return;
    }
    case wire::FrameKind::response: {
      std::shared_ptr<Pending> pending;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(frame.header.id);
        if (it == pending_.end()) return;  // the caller gave up waiting
        pending = it->second;
      }
      Reply reply{Transport::ok, frame.header.value, {frame.payload.begin(), frame.payload.end()}};
      if (pending->hook) pending->hook(reply);
      std::lock_guard lock(mutex_);
      pending->reply = std::move(reply);
      pending->done = true;
      answered_.notify_all();
      return;
    }
    case wire::FrameKind::bye: {
      auto bye = wire::decode<wire::Bye>(frame.payload);
      std::lock_guard lock(mutex_);
      byeReason_ = bye ? bye->reason : "bye";
      return;
    }
    case wire::FrameKind::streamData:
    case wire::FrameKind::streamEnd:
    case wire::FrameKind::progress:
    case wire::FrameKind::alarm:
      if (onPush_) onPush_(frame);
      return;
    default:
      socket_->close("protocol error: unexpected frame kind " +
                     std::to_string(static_cast<int>(frame.header.kind)));
      return;
  }
}

void WireClient::onClosed(const std::string& reason) {
  CloseHandler handler;
  std::string why = reason;
  {
    std::lock_guard lock(mutex_);
    isClosed_ = true;
    for (auto& [id, pending] : pending_) {
      pending->done = true;
      pending->reply = {Transport::closed, 0, {}};
    }
    answered_.notify_all();
    handler = std::move(onClose_);
    if (!byeReason_.empty()) why = "device said: " + byeReason_;
  }
  onPush_ = nullptr;
  onReadEnd_ = nullptr;
  if (handler) handler(why);
}

}  // namespace qorv::sdk_client
