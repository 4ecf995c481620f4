// One TCP connection that speaks the wire: a read loop that cuts frames, a write queue
// that batches them, and a close that always says why. Used by the simulated devices
// and by the SDK stand-ins alike.
//
// Writing: frames queue as pieces (a frame appended to the last piece, or a batch of
// frames laid out by the sender and taken over whole), and each write hands every piece
// queued so far to the kernel at once, so many senders on other threads cost one write
// between them. What one caller queues goes out in the order it was queued.
//
// Reading: the socket waits until it is readable, then reads as much as the kernel holds
// (at least the read size) into one reference-counted buffer, the read's ReadChunk, and
// cuts every whole frame out of it as a view. A consumer that wants a payload later keeps
// a reference to the chunk, not a copy; a frame cut by the end of a read is carried to
// the next chunk. After the frames of a read the read-end handler runs, so consumers
// can hand on what they gathered once per read instead of once per frame.
//
// Threads: frames and the close are reported on the socket's strand, one at a time.
// send(), close(), pauseReading() and resumeReading() may be called from any thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "qorv_wire/codec.h"

namespace qorv::wire {

// The bytes of one socket read. Never changed once its frames are handed out.
struct ReadChunk {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};
using ReadChunkRef = std::shared_ptr<const ReadChunk>;

// Spare read buffers of one connection: a chunk whose last reference goes (on whichever
// thread) gives its bytes back here, and the next read takes them, so a busy connection
// does not allocate its buffers over and over. Its mutex orders the last reader's use of
// the bytes before the next read into them.
class ReadChunkPool : public std::enable_shared_from_this<ReadChunkPool> {
 public:
  explicit ReadChunkPool(std::size_t chunkSize) : chunkSize_(chunkSize) {}
  // A chunk of at least `size` bytes.
  std::shared_ptr<ReadChunk> take(std::size_t size);
  // The size of the chunks worth keeping from now on.
  void resize(std::size_t chunkSize);
  // Lets the spare buffers go (an idle connection).
  void trim();

 private:
  void giveBack(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity);

  static constexpr std::size_t kSpares = 3;
  std::mutex mutex_;  // guards chunkSize_, spares_
  std::size_t chunkSize_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
};

class FramedSocket : public std::enable_shared_from_this<FramedSocket> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using FrameHandler = std::function<void(const FrameView&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  // A read asks for kSmallRead bytes at first; reads that fill what they were given
  // double it up to the largest read (at least what the kernel's receive buffer holds),
  // reads that bring little halve it again. Clients that receive streams allow large
  // reads; the simulator's sessions keep small ones.
  static constexpr std::size_t kSmallRead = 16384;
  static constexpr std::size_t kLargeRead = 256 * 1024;

  FramedSocket(asio::ip::tcp::socket socket, Strand strand, std::size_t largestRead = kSmallRead);
  ~FramedSocket();
  FramedSocket(const FramedSocket&) = delete;
  FramedSocket& operator=(const FramedSocket&) = delete;

  // Begins reading. `onFrame` runs for every frame; `onClose` once, when the
  // connection ends for any reason (peer closed, error, bad frame, close()).
  void start(FrameHandler onFrame, CloseHandler onClose);

  // Queues one frame; false when the connection is closed or the payload too large.
  bool send(const FrameHeader& header, std::span<const std::uint8_t> payload = {});
  // Queues frames already laid out with appendFrame and empties `frames`: a large batch
  // is taken over without a copy (`frames` then gets the room of a batch written earlier,
  // when there is one), a small one copied (`frames` keeps its room for the next). False
  // when the connection is closed.
  bool sendFrames(std::vector<std::uint8_t>& frames);
  // Queues bytes as they are, outside any frame: the simulator's garbage faults.
  bool sendRaw(std::span<const std::uint8_t> bytes);
  // Sends a bye with the reason (best effort) and closes.
  void closeWithBye(const std::string& reason);
  void close(const std::string& reason);

  // Flow control for a slow reader of our frames: while paused no bytes are read.
  void pauseReading();
  void resumeReading();

  // Runs on the strand after the frames of each read. Set before start().
  void setReadEndHandler(std::function<void()> onReadEnd) { onReadEnd_ = std::move(onReadEnd); }
  // The chunk the frame being reported lies in; strand only, during a frame handler.
  ReadChunkRef currentChunk() const { return chunk_; }

  // Called on the strand whenever a write finished; it looks at queuedBytes() itself.
  void setDrainHandler(std::function<void()> onDrain);
  // Calls the drain handler once more soon (on the strand).
  void kickDrain();

  // Bytes queued and not yet written. Sequentially consistent with the drain handler's
  // call, so a sender that marks itself waiting and then looks here cannot miss both.
  std::size_t queuedBytes() const { return queued_.load(); }
  bool closed() const { return closed_.load(); }
  const Strand& strand() const { return strand_; }
  std::uint16_t localPort() const { return localPort_; }

 private:
  void readMore();
  void onReadable(const asio::error_code& ec);
  // Room for the next read: a chunk of the pool with the unread tail copied over.
  std::span<std::uint8_t> prepareRead();
  // Reports the whole frames of the chunk; false when the connection ended.
  bool cutFrames();
  void flush();
  void onWritten(const asio::error_code& ec, std::size_t bytes);
  void finish(const std::string& reason);  // on strand

  asio::ip::tcp::socket socket_;
  Strand strand_;
  std::uint16_t localPort_ = 0;
  std::size_t maxRead_ = kSmallRead;
  std::size_t readSize_ = kSmallRead;                     // strand only
  void adaptReadSize(std::size_t room, std::size_t got);  // strand only
  // Strand only: the chunk being read into, its first unread byte and its end.
  std::shared_ptr<ReadChunkPool> pool_;
  std::shared_ptr<ReadChunk> chunk_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameHandler onFrame_;             // strand only
  std::function<void()> onReadEnd_;  // strand only
  CloseHandler onClose_;             // strand only
  std::function<void()> onDrain_;    // strand only
  bool reading_ = false;             // strand only: a read is in flight
  bool finished_ = false;            // strand only
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_{0};

  using Piece = std::vector<std::uint8_t>;
  // The piece of the outbox a frame of `size` bytes is appended to. Under outMutex_.
  Piece& tailPiece(std::size_t size);
  // Queues `bytes` (under outMutex_ by the caller's lambda); false when closed.
  template <class Append>
  bool queue(Append append);

  std::mutex outMutex_;  // guards outbox_, spares_, spareBatches_(Bytes_) and writing_
  std::vector<Piece> outbox_;
  std::vector<Piece> spares_;        // emptied pieces of earlier writes, for tailPiece
  std::vector<Piece> spareBatches_;  // emptied batches of earlier writes, for sendFrames
  std::size_t spareBatchBytes_ = 0;  // their room in all
  bool writing_ = false;
  // Strand only while writing_: the pieces being written and their buffers.
  std::vector<Piece> inFlight_;
  std::vector<asio::const_buffer> buffers_;
  std::size_t inFlightBytes_ = 0;
};

}  // namespace qorv::wire
