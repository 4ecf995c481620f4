// One TCP connection that speaks the wire: a read loop that cuts frames, a write queue
// that batches them, and a close that always says why. Used by the simulated devices
// and by the SDK stand-ins alike.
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

#include "devsim/wire/codec.h"

namespace qorv::wire {

class FramedSocket : public std::enable_shared_from_this<FramedSocket> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using FrameHandler = std::function<void(const FrameView&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  FramedSocket(asio::ip::tcp::socket socket, Strand strand);
  ~FramedSocket();
  FramedSocket(const FramedSocket&) = delete;
  FramedSocket& operator=(const FramedSocket&) = delete;

  // Begins reading. `onFrame` runs for every frame; `onClose` once, when the
  // connection ends for any reason (peer closed, error, bad frame, close()).
  void start(FrameHandler onFrame, CloseHandler onClose);

  // Queues one frame; false when the connection is closed or the payload too large.
  bool send(const FrameHeader& header, std::span<const std::uint8_t> payload = {});
  // Queues bytes as they are, outside any frame: the simulator's garbage faults.
  bool sendRaw(std::span<const std::uint8_t> bytes);
  // Sends a bye with the reason (best effort) and closes.
  void closeWithBye(const std::string& reason);
  void close(const std::string& reason);

  // Flow control for a slow reader of our frames: while paused no bytes are read.
  void pauseReading();
  void resumeReading();

  // Called on the strand whenever a write finished and at most `lowWater` bytes wait.
  void setDrainHandler(std::size_t lowWater, std::function<void()> onDrain);

  std::size_t queuedBytes() const { return queued_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(); }
  const Strand& strand() const { return strand_; }
  std::uint16_t localPort() const { return localPort_; }

 private:
  void readMore();
  void onRead(const asio::error_code& ec, std::size_t bytes);
  void flush();
  void onWritten(const asio::error_code& ec, std::size_t bytes);
  void finish(const std::string& reason);  // on strand

  asio::ip::tcp::socket socket_;
  Strand strand_;
  std::uint16_t localPort_ = 0;
  FrameDecoder decoder_;
  FrameHandler onFrame_;   // strand only
  CloseHandler onClose_;   // strand only
  std::function<void()> onDrain_;  // strand only
  std::size_t lowWater_ = 0;
  bool reading_ = false;   // strand only: a read is in flight
  bool finished_ = false;  // strand only
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_{0};

  std::mutex outMutex_;  // guards outbox_ and writing_
  std::vector<std::uint8_t> outbox_;
  bool writing_ = false;
  std::vector<std::uint8_t> inFlight_;  // strand only while writing_
};

}  // namespace qorv::wire
