#include "qorv_wire/framed_socket.h"

#include <algorithm>
#include <cstring>

#include "qorv_wire/messages.h"
#include "qorv_wire/payload.h"

namespace qorv::wire {

FramedSocket::FramedSocket(asio::ip::tcp::socket socket, Strand strand, std::size_t largestRead)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      pool_(std::make_shared<ReadChunkPool>(kSmallRead)) {
  asio::error_code ec;
  asio::socket_base::receive_buffer_size kernelBuffer;
  socket_.get_option(kernelBuffer, ec);
  maxRead_ = std::max<std::size_t>(largestRead, kSmallRead);
  if (!ec && largestRead > kSmallRead && kernelBuffer.value() > 0)
    maxRead_ = std::max<std::size_t>(maxRead_, static_cast<std::size_t>(kernelBuffer.value()));
  socket_.non_blocking(true, ec);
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

namespace {

// Pieces frames are appended to up to this size (they start small: an idle or real-time
// connection keeps little), and the most of them kept for reuse.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kFirstPieceSize = 4096;
constexpr std::size_t kSparePieces = 4;
// Batches taken over, once written, are kept (emptied) to hand back to the next sender of a
// batch, so that steady streaming neither allocates them anew nor frees them: freeing them
// let the allocator give the pages back to the system at every write, and fault them in
// again at the next. Every stream of the connection may have one on its way, so they are
// bounded by their room in all.
constexpr std::size_t kSpareBatchBytes = 8u << 20;

}  // namespace

// The reference is good until outbox_ next changes, so callers fill the piece before they release
// outMutex_.
FramedSocket::Piece& FramedSocket::tailPiece(std::size_t size) {
  if (!outbox_.empty()) {
    Piece& last = outbox_.back();
    // A piece under kPieceSize takes a frame even if it must grow: 60000 bytes plus a frame of
    // 20000 makes one piece of 80000. A fuller piece takes it only without reallocating.
    if (last.size() < kPieceSize || last.capacity() - last.size() >= size) return last;
  }
  Piece piece;
  if (!spares_.empty()) {
    piece = std::move(spares_.back());
    spares_.pop_back();
  } else {
    piece.reserve(std::max(size, kFirstPieceSize));
  }
  return outbox_.emplace_back(std::move(piece));
}

// `append` runs under outMutex_ and returns the number of bytes it added; 0 means nothing was
// queued.
template <class Append>
bool FramedSocket::queue(Append append) {
  if (closed_.load()) return false;
  bool startWrite = false;
  {
    std::lock_guard lock(outMutex_);
    const std::size_t added = append();
    if (added == 0) return false;
    // Counted before the lock is released, so flush() cannot take these bytes, nor onWritten()
    // subtract them, before they are in the total.
    queued_.fetch_add(added, std::memory_order_relaxed);
    // While writing_ is set no second flush is posted: onWritten() looks at the outbox under the
    // same mutex and picks up what was added meanwhile.
    if (!writing_) writing_ = startWrite = true;
  }
  if (startWrite) asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return true;
}

bool FramedSocket::send(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrameSize - kFrameHeaderSize) return false;
  return queue([&] {
    Piece& piece = tailPiece(kFrameHeaderSize + payload.size());
    const std::size_t before = piece.size();
    appendFrame(piece, header, payload);
    return piece.size() - before;
  });
}

bool FramedSocket::sendFrames(std::vector<std::uint8_t>& frames) {
  if (frames.empty()) return !closed_.load();
  const bool queued = queue([&] {
    const std::size_t size = frames.size();
    // A few small frames join the last piece; a batch of any size is taken over.
    if (size < kPieceSize / 8) {
      Piece& piece = tailPiece(size);
      piece.insert(piece.end(), frames.begin(), frames.end());
    } else {
      outbox_.push_back(std::move(frames));
      if (!spareBatches_.empty()) {
        frames = std::move(spareBatches_.back());
        spareBatches_.pop_back();
        spareBatchBytes_ -= frames.capacity();
      }
    }
    return size;
  });
  frames.clear();
  return queued;
}

bool FramedSocket::sendRaw(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return !closed_.load();
  return queue([&] {
    Piece& piece = tailPiece(bytes.size());
    piece.insert(piece.end(), bytes.begin(), bytes.end());
    return bytes.size();
  });
}

void FramedSocket::closeWithBye(const std::string& reason) {
  send({FrameKind::bye, 0, 0, 0, 0}, encode(Bye{reason}));
  // Close once the bye is written. On the strand, so no write can finish in between
  // looking at the queue and taking over the drain handler.
  asio::post(strand_, [self = shared_from_this(), reason] {
    // The handler is stored in the socket itself, so a strong reference here would keep the socket
    // alive through its own member.
    self->onDrain_ = [weak = std::weak_ptr(self), reason] {
      if (auto s = weak.lock(); s && s->queuedBytes() == 0) s->finish(reason);
    };
    bool writing = false;
    {
      std::lock_guard lock(self->outMutex_);
      writing = self->writing_;
    }
    // No write in flight means the outbox is empty as well, and no completion would come to run
    // the drain handler.
    if (!writing) self->finish(reason);
  });
}

// Posted even when called on the strand, so a frame handler that closes still gets the remaining
// whole frames of the current read.
void FramedSocket::close(const std::string& reason) {
  asio::post(strand_, [self = shared_from_this(), reason] { self->finish(reason); });
}

// A wait already armed is not cancelled: its read still happens and its frames are reported. The
// pause takes hold at the next readMore().
void FramedSocket::pauseReading() { paused_.store(true); }

void FramedSocket::resumeReading() {
  // The exchange lets one of several resuming callers post. If the earlier wait is still armed,
  // reading_ turns the extra readMore() into a no-op.
  if (!paused_.exchange(false)) return;
  asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
}

void FramedSocket::setDrainHandler(std::function<void()> onDrain) {
  asio::post(strand_, [self = shared_from_this(), onDrain = std::move(onDrain)]() mutable {
    self->onDrain_ = std::move(onDrain);
  });
}

void FramedSocket::kickDrain() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->finished_ || !self->onDrain_) return;
    auto drain = self->onDrain_;  // the handler may replace itself
    drain();
  });
}

void FramedSocket::readMore() {
  if (finished_ || reading_ || paused_.load()) return;
  reading_ = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
        self->onReadable(ec);
      }));
}

std::shared_ptr<ReadChunk> ReadChunkPool::take(std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = size;
  {
    std::lock_guard lock(mutex_);
    capacity = std::max(size, chunkSize_);
    // Spares all have chunkSize_ bytes, so a larger request, made for a big frame, gets its own
    // allocation.
    if (capacity == chunkSize_ && !spares_.empty()) {
      bytes = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  if (!bytes) bytes.reset(new std::uint8_t[capacity]);
  auto* chunk = new ReadChunk{std::move(bytes), capacity};
  // The deleter owns a reference to the pool, so a consumer may hold a chunk after the socket is
  // gone.
  return {chunk, [pool = shared_from_this()](ReadChunk* c) {
            pool->giveBack(std::move(c->bytes), c->capacity);
            delete c;
          }};
}

void ReadChunkPool::giveBack(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  // Bytes of another size, from before a resize() or from an oversized take(), are freed instead
  // of kept.
  if (capacity == chunkSize_ && spares_.size() < kSpares) spares_.push_back(std::move(bytes));
}

void ReadChunkPool::resize(std::size_t chunkSize) {
  // Declared before the lock, so the old buffers are freed after the mutex is released.
  std::vector<std::unique_ptr<std::uint8_t[]>> spares;
  std::lock_guard lock(mutex_);
  if (chunkSize == chunkSize_) return;
  chunkSize_ = chunkSize;
  spares.swap(spares_);
}

void ReadChunkPool::trim() {
  std::vector<std::unique_ptr<std::uint8_t[]>> spares;
  std::lock_guard lock(mutex_);
  spares.swap(spares_);
}

std::span<std::uint8_t> FramedSocket::prepareRead() {
  const std::size_t tail = end_ - begin_;
  std::size_t needed = readSize_;
  // Room for the whole frame the tail begins, when its size is known already.
  if (tail >= 4) {
    const std::size_t frame =
        std::min<std::size_t>(media::getLe32(chunk_->bytes.get() + begin_), kMaxFrameSize);
    if (frame > readSize_) needed = frame + readSize_ / 2;
  }
  auto fresh = pool_->take(std::max(needed, tail + readSize_ / 2));
  if (tail > 0) std::memcpy(fresh->bytes.get(), chunk_->bytes.get() + begin_, tail);
  chunk_ = std::move(fresh);
  begin_ = 0;
  end_ = tail;
  return {chunk_->bytes.get() + end_, chunk_->capacity - end_};
}

void FramedSocket::onReadable(const asio::error_code& ec) {
  reading_ = false;
  if (finished_) return;
  if (ec) {
    finish("read: " + ec.message());
    return;
  }
  const auto space = prepareRead();
  asio::error_code readError;
  const std::size_t bytes = socket_.read_some(asio::buffer(space.data(), space.size()), readError);
  if (readError == asio::error::would_block || readError == asio::error::try_again) {
    readMore();
    return;
  }
  if (readError) {
    finish(readError == asio::error::eof ? "peer closed the connection"
                                         : "read: " + readError.message());
    return;
  }
  end_ += bytes;
  adaptReadSize(space.size(), bytes);
  if (!cutFrames()) return;
  if (onReadEnd_) onReadEnd_();
  if (finished_) return;
  // Nothing held back: an idle connection keeps no buffer.
  if (begin_ == end_) {
    chunk_.reset();
    begin_ = end_ = 0;
    if (bytes < readSize_ / 4) pool_->trim();
  }
  readMore();
}

// Doubling needs a completely filled buffer and halving a read below an eighth, so sizes between
// them hold steady. From 262144, a read of 30000 bytes goes down to 131072.
void FramedSocket::adaptReadSize(std::size_t room, std::size_t got) {
  std::size_t next = readSize_;
  if (got == room && readSize_ < maxRead_)
    next = std::min(readSize_ * 2, maxRead_);
  else if (got < readSize_ / 8 && readSize_ > kSmallRead)
    next = std::max(readSize_ / 2, kSmallRead);
  if (next == readSize_) return;
  readSize_ = next;
  pool_->resize(next);
}

bool FramedSocket::cutFrames() {
  FrameView view;
  while (end_ - begin_ >= kFrameHeaderSize) {
    const std::uint8_t* p = chunk_->bytes.get() + begin_;
    const std::uint32_t size = media::getLe32(p);
    DecodeStatus status = DecodeStatus::frame;
    if (size < kFrameHeaderSize)
      status = DecodeStatus::badSize;
    else if (size > kMaxFrameSize)
      status = DecodeStatus::oversize;
    else if (p[4] == 0 || p[4] > kLastFrameKind)
      status = DecodeStatus::badKind;
    else if (end_ - begin_ < size)
      break;
    else
      status = decodeDatagram({p, size}, view);
    if (status != DecodeStatus::frame) {
      if (onReadEnd_) onReadEnd_();  // what came before the bad frame still counts
      finish("protocol error: " + std::string(describe(status)));
      return false;
    }
    begin_ += size;
    if (onFrame_) onFrame_(view);
    if (finished_) return false;
  }
  return true;
}

void FramedSocket::flush() {
  if (finished_) return;
  {
    std::lock_guard lock(outMutex_);
    // inFlight_ is empty here, so the swap leaves senders an empty outbox. The pieces then stay
    // untouched until onWritten(), since buffers_ points into them.
    inFlight_.swap(outbox_);
  }
  buffers_.clear();
  inFlightBytes_ = 0;
  for (const Piece& piece : inFlight_) {
    buffers_.emplace_back(piece.data(), piece.size());
    inFlightBytes_ += piece.size();
  }
  asio::async_write(socket_, buffers_,
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const asio::error_code& ec, std::size_t n) {
                      self->onWritten(ec, n);
                    }));
}

void FramedSocket::onWritten(const asio::error_code& ec, std::size_t) {
  queued_.fetch_sub(inFlightBytes_);
  inFlightBytes_ = 0;
  buffers_.clear();
  if (finished_) {
    inFlight_.clear();
    return;
  }
  if (ec) {
    inFlight_.clear();
    finish("write: " + ec.message());
    return;
  }
  bool more = false;
  {
    std::lock_guard lock(outMutex_);
    // Pieces of the usual size come back for the next frames, batches taken over for the
    // next batch; what is beyond the spare lists goes.
    for (Piece& piece : inFlight_) {
      piece.clear();
      if (piece.capacity() <= 2 * kPieceSize) {
        if (spares_.size() < kSparePieces) spares_.push_back(std::move(piece));
      } else if (spareBatchBytes_ + piece.capacity() <= kSpareBatchBytes) {
        spareBatchBytes_ += piece.capacity();
        spareBatches_.push_back(std::move(piece));
      }
    }
    if (outbox_.empty())
      writing_ = false;
    else
      more = true;
  }
  inFlight_.clear();
  if (more) flush();
  if (onDrain_) {
    auto drain = onDrain_;  // the handler may replace itself
    drain();
  }
}

void FramedSocket::finish(const std::string& reason) {
  if (finished_) return;
  // Both flags are set before the handlers are touched, so onClose already sees closed() as true
  // and a nested finish() returns at once.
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
