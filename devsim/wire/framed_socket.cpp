#include "devsim/wire/framed_socket.h"

#include "devsim/wire/messages.h"

namespace qorv::wire {

FramedSocket::FramedSocket(asio::ip::tcp::socket socket, Strand strand)
    : socket_(std::move(socket)), strand_(std::move(strand)) {
  asio::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (!ec) localPort_ = local.port();
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

FramedSocket::~FramedSocket() = default;

void FramedSocket::start(FrameHandler onFrame, CloseHandler onClose) {
  asio::post(strand_, [self = shared_from_this(), onFrame = std::move(onFrame),
                       onClose = std::move(onClose)]() mutable {
    self->onFrame_ = std::move(onFrame);
    self->onClose_ = std::move(onClose);
    if (self->closed_.load()) {
      self->finish("closed before start");
      return;
    }
    self->readMore();
  });
}

bool FramedSocket::send(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  if (closed_.load()) return false;
  bool startWrite = false;
  {
    std::lock_guard lock(outMutex_);
    const std::size_t before = outbox_.size();
    if (!appendFrame(outbox_, header, payload)) return false;
    queued_.fetch_add(outbox_.size() - before, std::memory_order_relaxed);
    if (!writing_) writing_ = startWrite = true;
  }
  if (startWrite) asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return true;
}

bool FramedSocket::sendRaw(std::span<const std::uint8_t> bytes) {
  if (closed_.load()) return false;
  bool startWrite = false;
  {
    std::lock_guard lock(outMutex_);
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    queued_.fetch_add(bytes.size(), std::memory_order_relaxed);
    if (!writing_) writing_ = startWrite = true;
  }
  if (startWrite) asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return true;
}

void FramedSocket::closeWithBye(const std::string& reason) {
  send({FrameKind::bye, 0, 0, 0, 0}, encode(Bye{reason}));
  // Close once the bye is written. On the strand, so no write can finish in between
  // looking at the queue and taking over the drain handler.
  asio::post(strand_, [self = shared_from_this(), reason] {
    self->lowWater_ = 0;
    self->onDrain_ = [weak = std::weak_ptr(self), reason] {
      if (auto s = weak.lock()) s->finish(reason);
    };
    bool writing = false;
    {
      std::lock_guard lock(self->outMutex_);
      writing = self->writing_;
    }
    if (!writing) self->finish(reason);
  });
}

void FramedSocket::close(const std::string& reason) {
  asio::post(strand_, [self = shared_from_this(), reason] { self->finish(reason); });
}

void FramedSocket::pauseReading() { paused_.store(true); }

void FramedSocket::resumeReading() {
  if (!paused_.exchange(false)) return;
  asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
}

void FramedSocket::setDrainHandler(std::size_t lowWater, std::function<void()> onDrain) {
  asio::post(strand_, [self = shared_from_this(), lowWater, onDrain = std::move(onDrain)]() mutable {
    self->lowWater_ = lowWater;
    self->onDrain_ = std::move(onDrain);
  });
}

void FramedSocket::readMore() {
  if (finished_ || reading_ || paused_.load()) return;
  reading_ = true;
  auto space = decoder_.prepare();
  socket_.async_read_some(
      asio::buffer(space.data(), space.size()),
      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                               std::size_t bytes) {
        self->onRead(ec, bytes);
      }));
}

void FramedSocket::onRead(const asio::error_code& ec, std::size_t bytes) {
  reading_ = false;
  if (finished_) return;
  if (ec) {
    finish(ec == asio::error::eof ? "peer closed the connection" : "read: " + ec.message());
    return;
  }
  decoder_.commit(bytes);
  FrameView view;
  for (;;) {
    const DecodeStatus status = decoder_.next(view);
    if (status == DecodeStatus::needMore) break;
    if (status != DecodeStatus::frame) {
      finish("protocol error: " + std::string(describe(status)));
      return;
    }
    if (onFrame_) onFrame_(view);
    if (finished_) return;
  }
  readMore();
}

void FramedSocket::flush() {
  if (finished_) return;
  {
    std::lock_guard lock(outMutex_);
    inFlight_.swap(outbox_);
  }
  asio::async_write(socket_, asio::buffer(inFlight_),
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const asio::error_code& ec, std::size_t n) {
                      self->onWritten(ec, n);
                    }));
}

void FramedSocket::onWritten(const asio::error_code& ec, std::size_t) {
  queued_.fetch_sub(inFlight_.size(), std::memory_order_relaxed);
  inFlight_.clear();
  if (finished_) return;
  if (ec) {
    finish("write: " + ec.message());
    return;
  }
  bool more = false;
  {
    std::lock_guard lock(outMutex_);
    if (outbox_.empty())
      writing_ = false;
    else
      more = true;
  }
  if (more) flush();
  if (onDrain_ && queued_.load(std::memory_order_relaxed) <= lowWater_) {
    auto drain = onDrain_;  // the handler may replace itself
    drain();
  }
}

void FramedSocket::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  closed_.store(true);
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Drop the handlers after the last call: they usually own the socket's owner.
  auto onClose = std::move(onClose_);
  onFrame_ = nullptr;
  onDrain_ = nullptr;
  if (onClose) onClose(reason);
}

}  // namespace qorv::wire
