// The device side of one stream: content made tick by tick, paced against the clock,
// cut into numbered blocks that ignore frame boundaries, and sent on a session's
// socket. Live views, playbacks, downloads and talk all run through StreamProducer.
//
// Threads: a producer makes its content and cuts its blocks on a strand of its own, so
// the streams of one connection are made side by side; it hands each wake-up's frames to
// the socket as one batch, and the socket's writer sends what all of them queued in
// large writes. The control calls (start, pause, seek, stop, ...) come from the session's
// strand and take the producer's mutex, so once one returns it has taken effect: after
// stop() or pause() no further block of the stream is queued.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devsim/media.h"
#include "qorv_media/stream_head.h"
#include "qorv_wire/framed_socket.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

// A recording resolved to device time, with the size its content has.
struct Recording {
  std::string name;
  std::uint32_t channel = 0;
  std::int64_t start = 0;  // civil seconds
  std::int64_t stop = 0;
  std::uint32_t type = 0;
  bool locked = false;
  std::uint64_t ticks = 0;
  std::uint64_t size = 0;                  // the content's bytes, padded to the family's size unit
  wire::FileRefs refs;                     // nonzero: file number, start cluster, disk
  const Fixture* video = &fixture(false);  // the device's recording video
};

class Content {
 public:
  virtual ~Content() = default;
  // Appends the next tick of the stream; false when there is no more.
  virtual bool next(std::vector<std::uint8_t>& out) = 0;
  virtual int percent() const { return 0; }
  virtual void seekPercent(int) {}
  virtual void keyFrame() {}
};

// Live video and audio of a channel, stamped with the device clock.
std::unique_ptr<Content> makeLiveContent(std::uint32_t channel, bool substream,
                                         std::function<std::int64_t()> deviceClock);
// Raw A-law blocks of the device's talk tone, one per tick.
std::unique_ptr<Content> makeTalkContent(std::uint32_t channel);

// Recordings (or parts) played one after the other; `withHead` puts the stream head
// in front, as in a recorded file. With `padTo` the content ends in zero bytes up to
// that many bytes in all (a whole file of a family that stores files in size units).
struct Segment {
  const Recording* recording;
  std::uint64_t fromTick;
  std::uint64_t toTick;
};
// `startFrame` starts the video that many frames into the fixture's loop.
std::unique_ptr<Content> makeRecordingContent(std::vector<Segment> segments, bool withHead,
                                              std::uint64_t padTo = 0,
                                              std::uint32_t startFrame = 0);

media::StreamHead liveHead(std::uint32_t channel, bool substream, std::int64_t now);
media::StreamHead recordingHead(const Recording& first);

// How much may wait on a session's socket before its streams stop making more, and how
// little before the session wakes them again. It grows with the session's streams: every
// drain wakes each waiting stream, so with a fixed window many streams would each make a
// sliver per drain and the wake-ups, not the bytes, would cost the time.
class SendWindow {
 public:
  static constexpr std::size_t kMinHighWater = 512 * 1024;
  static constexpr std::size_t kPerStream = 16 * 1024;

  void fit(std::size_t streams) {
    highWater_.store(std::max(kMinHighWater, streams * kPerStream), std::memory_order_relaxed);
  }
  std::size_t highWater() const { return highWater_.load(std::memory_order_relaxed); }
  std::size_t drainMark() const { return highWater() / 4; }

 private:
  std::atomic<std::size_t> highWater_{kMinHighWater};
};

class StreamProducer : public std::enable_shared_from_this<StreamProducer> {
 public:
  enum class Kind { live, playback, download, talk };
  // The most bytes one wake-up makes before it cuts them into blocks.
  static constexpr std::size_t kMostPerWake = 256 * 1024;
  struct Options {
    Kind kind = Kind::live;
    std::uint32_t stream = 0;
    std::uint32_t channel = 0;
    bool substream = false;
    double pace = 1.0;                      // ticks per real tick; 0 = as fast as possible
    std::optional<media::StreamHead> head;  // sent as the first block, flagged
    std::uint64_t totalBytes = 0;           // downloads: for the progress
    bool stall = false;
    std::uint32_t stallAfterBlocks = 0;
    std::vector<std::int32_t> badPositions;
    std::uint32_t garbageEvery = 0;  // a junk block after every this many data blocks; 0 = none
  };

  StreamProducer(std::shared_ptr<wire::FramedSocket> socket,
                 std::shared_ptr<const SendWindow> window, Options options,
                 std::unique_ptr<Content> content);

  // All but options() and the counters take the producer's mutex; any thread.
  void start();  // begin (or restart after a pause); first call sends the head
  void pause();
  void resume();
  void faster();
  void slower();
  void normalSpeed();
  void seekPercent(int percent);
  void keyFrame();
  void stop();
  // The socket has room again: true when the stream was waiting for it and is woken.
  bool onDrain();

  const Options& options() const { return options_; }
  // Any thread: what went to the socket so far, and whether stop() was called.
  std::uint64_t sentBlocks() const { return sentBlocks_.load(std::memory_order_relaxed); }
  std::uint64_t sentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // Everything below runs under mutex_.
  void postWake();  // a wake-up on the producer's strand
  void wake();
  double speed() const;
  void schedule(std::chrono::steady_clock::duration after);
  void reanchor();
  void cutBlocks(bool flushAll);
  void queueFrame(const wire::FrameHeader& header, std::span<const std::uint8_t> payload = {});
  void sendBlock(std::span<const std::uint8_t> bytes, std::uint8_t flags);
  void sendJunk();
  void handOver();      // the queued frames to the socket, as one batch
  bool waitForDrain();  // true: too much waits on the socket, onDrain() wakes us
  std::size_t nextBlockSize();

  std::shared_ptr<wire::FramedSocket> socket_;
  const std::shared_ptr<const SendWindow> window_;
  const Options options_;
  wire::FramedSocket::Strand strand_;
  std::mutex mutex_;  // guards everything below
  std::unique_ptr<Content> content_;
  asio::steady_timer timer_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> batch_;  // frames not yet handed to the socket
  std::uint64_t batchBlocks_ = 0;    // their stream blocks and payload bytes
  std::uint64_t batchBytes_ = 0;
  std::uint32_t nextBlock_ = 0;
  std::uint32_t dataBlocks_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t produced_ = 0;  // ticks since start
  std::uint64_t ticksAtAnchor_ = 0;
  std::chrono::steady_clock::time_point anchor_;
  int speedLevel_ = 0;  // speed 2^level, -4..4
  bool started_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  bool contentDone_ = false;
  bool ended_ = false;
  bool wakePosted_ = false;
  std::uint64_t handOvers_ = 0;               // batches handed to the socket
  std::atomic<bool> waitingForDrain_{false};  // also read by onDrain() unlocked
  int lastPercent_ = -1;
  std::size_t badIndex_ = 0;
  std::uint32_t rng_;
  std::atomic<std::uint64_t> sentBlocks_{0};
  std::atomic<std::uint64_t> sentBytes_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace qorv::devsim
