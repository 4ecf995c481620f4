#include "stream.h"

#include <algorithm>
#include <cmath>

#include "qorv_media/media_frame.h"

namespace qorv::devsim {

namespace {

using Clock = std::chrono::steady_clock;

// A live stream that fell this far behind (congestion, a stall) skips ahead instead
// of bursting to catch up.
constexpr std::uint64_t kMaxLiveLagTicks = 2 * kFrameRate;
// Most ticks made in one wake-up, and the most bytes waiting to be cut.
constexpr std::uint64_t kMaxTicksPerWake = 64;
// How long each bad download position stays visible to a polling client.
constexpr auto kBadPositionHold = std::chrono::milliseconds(100);

class LiveContent : public Content {
 public:
  LiveContent(std::uint32_t channel, bool substream, std::function<std::int64_t()> clock)
      : timeline_(fixture(substream), channel), clock_(std::move(clock)) {}
  bool next(std::vector<std::uint8_t>& out) override {
    timeline_.appendTick(out, wire::fromCivilSeconds(clock_()));
    return true;
  }
  void keyFrame() override { timeline_.restartAtKeyFrame(); }

 private:
  MediaTimeline timeline_;
  std::function<std::int64_t()> clock_;
};

class TalkContent : public Content {
 public:
  explicit TalkContent(std::uint32_t channel) : tone_(toneBlock(channel)) {}
  bool next(std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), tone_.begin(), tone_.end());
    return true;
  }

 private:
  std::span<const std::uint8_t> tone_;
};

class RecordingContent : public Content {
 public:
  RecordingContent(std::vector<Segment> segments, bool withHead, std::uint64_t padTo,
                   std::uint32_t startFrame)
      : segments_(std::move(segments)),
        headPending_(withHead && !segments_.empty()),
        padTo_(padTo),
        timeline_(segments_.empty() ? fixture(false) : *segments_.front().recording->video,
                  segments_.empty() ? 0 : segments_.front().recording->channel) {
    for (const auto& s : segments_) total_ += s.toTick - s.fromTick;
    if (!segments_.empty()) tick_ = segments_.front().fromTick;
    timeline_.startAt(startFrame);
  }

  bool next(std::vector<std::uint8_t>& out) override {
    const std::size_t before = out.size();
    if (headPending_) {
      headPending_ = false;
      const std::size_t at = out.size();
      out.resize(at + media::kStreamHeadSize);
      media::encodeStreamHead(recordingHead(*segments_.front().recording), out.data() + at);
    }
    while (index_ < segments_.size() && tick_ >= segments_[index_].toTick) {
      if (++index_ < segments_.size()) {
        tick_ = segments_[index_].fromTick;
        timeline_.restartAtKeyFrame();
      }
    }
    if (index_ >= segments_.size()) {
      // The end of a file kept in size units: zeros up to its size, once.
      if (made_ < padTo_) {
        out.resize(out.size() + static_cast<std::size_t>(padTo_ - made_), 0);
        made_ = padTo_;
        return true;
      }
      return false;
    }
    const Recording& r = *segments_[index_].recording;
    const std::int64_t at = r.start + static_cast<std::int64_t>(tick_ * kTickMs / 1000);
    timeline_.appendTick(out, wire::fromCivilSeconds(at));
    ++tick_;
    ++done_;
    made_ += out.size() - before;
    return true;
  }

  int percent() const override {
    return total_ ? static_cast<int>(std::min<std::uint64_t>(100, done_ * 100 / total_)) : 100;
  }

  void seekPercent(int percent) override {
    const std::uint64_t target =
        total_ * static_cast<std::uint64_t>(std::clamp(percent, 0, 100)) / 100;
    std::uint64_t before = 0;
    for (index_ = 0; index_ < segments_.size(); ++index_) {
      const std::uint64_t length = segments_[index_].toTick - segments_[index_].fromTick;
      if (target < before + length) break;
      before += length;
    }
    if (index_ < segments_.size()) tick_ = segments_[index_].fromTick + (target - before);
    done_ = target;
    padTo_ = 0;  // after a jump the byte count no longer tells where the file ends
    timeline_.restartAtKeyFrame();
  }

 private:
  std::vector<Segment> segments_;
  bool headPending_;
  std::uint64_t padTo_;
  std::uint64_t made_ = 0;  // bytes made so far
  MediaTimeline timeline_;
  std::size_t index_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace

std::unique_ptr<Content> makeLiveContent(std::uint32_t channel, bool substream,
                                         std::function<std::int64_t()> deviceClock) {
  return std::make_unique<LiveContent>(channel, substream, std::move(deviceClock));
}

std::unique_ptr<Content> makeTalkContent(std::uint32_t channel) {
  return std::make_unique<TalkContent>(channel);
}

std::unique_ptr<Content> makeRecordingContent(std::vector<Segment> segments, bool withHead,
                                              std::uint64_t padTo, std::uint32_t startFrame) {
  return std::make_unique<RecordingContent>(std::move(segments), withHead, padTo, startFrame);
}

media::StreamHead liveHead(std::uint32_t channel, bool substream, std::int64_t now) {
  const Fixture& f = fixture(substream);
  media::StreamHead h;
  h.kind = substream ? media::StreamKind::liveSub : media::StreamKind::liveMain;
  h.frameRate = kFrameRate;
  h.width = f.width;
  h.height = f.height;
  h.audioRate = kAudioRate;
  h.channel = channel;
  h.start = wire::streamStart(wire::fromCivilSeconds(now));
  return h;
}

media::StreamHead recordingHead(const Recording& first) {
  const Fixture& f = *first.video;
  media::StreamHead h;
  h.kind = media::StreamKind::recording;
  h.frameRate = kFrameRate;
  h.width = f.width;
  h.height = f.height;
  h.audioRate = kAudioRate;
  h.channel = first.channel;
  h.start = wire::streamStart(wire::fromCivilSeconds(first.start));
  return h;
}

StreamProducer::StreamProducer(std::shared_ptr<wire::FramedSocket> socket,
                               std::shared_ptr<const SendWindow> window, Options options,
                               std::unique_ptr<Content> content)
    : socket_(std::move(socket)),
      window_(std::move(window)),
      options_(std::move(options)),
      strand_(asio::make_strand(socket_->strand().get_inner_executor())),
      content_(std::move(content)),
      timer_(strand_),
      rng_(0x9E3779B9u ^ (options_.stream * 2654435761u)) {}

double StreamProducer::speed() const { return std::ldexp(1.0, speedLevel_); }

void StreamProducer::start() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (!started_) {
    started_ = true;
    if (options_.head) {
      std::uint8_t head[media::kStreamHeadSize];
      media::encodeStreamHead(*options_.head, head);
      sendBlock(head, wire::kFlagStreamHead);
      handOver();
    }
  }
  paused_ = false;
  reanchor();
  postWake();
}

void StreamProducer::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  timer_.cancel();
}

void StreamProducer::resume() {
  std::lock_guard lock(mutex_);
  if (!started_ || !paused_) return;
  paused_ = false;
  reanchor();
  postWake();
}

void StreamProducer::faster() {
  std::lock_guard lock(mutex_);
  speedLevel_ = std::min(speedLevel_ + 1, 4);
  reanchor();
}

void StreamProducer::slower() {
  std::lock_guard lock(mutex_);
  speedLevel_ = std::max(speedLevel_ - 1, -4);
  reanchor();
}

void StreamProducer::normalSpeed() {
  std::lock_guard lock(mutex_);
  speedLevel_ = 0;
  reanchor();
}

void StreamProducer::seekPercent(int percent) {
  std::lock_guard lock(mutex_);
  // What was made before the jump still goes out, so the block stream stays whole.
  cutBlocks(true);
  handOver();
  content_->seekPercent(percent);
  contentDone_ = false;
  reanchor();
  if (started_ && !paused_) postWake();
}

void StreamProducer::keyFrame() {
  std::lock_guard lock(mutex_);
  content_->keyFrame();
}

void StreamProducer::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  closed_.store(true, std::memory_order_relaxed);
  timer_.cancel();
}

bool StreamProducer::onDrain() {
  if (!waitingForDrain_.load()) return false;
  asio::post(strand_, [weak = weak_from_this(), socket = std::weak_ptr(socket_)] {
    bool handedOver = false;
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      const std::uint64_t before = self->handOvers_;
      if (self->waitingForDrain_.exchange(false)) self->wake();
      handedOver = self->handOvers_ != before;
    }
    // Woken for room it did not use (paused, stopped, stalled meanwhile): the session
    // wakes the next waiting stream instead, or none would be woken until a write ends.
    if (!handedOver)
      if (const auto s = socket.lock()) s->kickDrain();
  });
  return true;
}

// The flag first, then the queue: the socket's writer takes bytes off the queue before
// it looks at the flag, so either it sees the flag and calls onDrain, or this sees the
// queue it left.
bool StreamProducer::waitForDrain() {
  const std::size_t highWater = window_->highWater();
  if (socket_->queuedBytes() <= highWater) return false;
  waitingForDrain_.store(true);
  if (socket_->queuedBytes() > highWater) return true;
  waitingForDrain_.store(false);
  return false;
}

// At most one posted wake-up waits at a time, so a stream never runs two chains of them.
void StreamProducer::postWake() {
  if (wakePosted_) return;
  wakePosted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->wakePosted_ = false;
      self->wake();
    }
  });
}

void StreamProducer::reanchor() {
  anchor_ = Clock::now();
  ticksAtAnchor_ = produced_;
}

void StreamProducer::schedule(Clock::duration after) {
  timer_.expires_after(after);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->wake();
    }
  });
}

void StreamProducer::wake() {
  if (stopped_ || !started_ || paused_ || ended_) return;
  if (options_.stall && dataBlocks_ >= options_.stallAfterBlocks) return;  // stays quiet

  // Bad positions first, each for a while, before any data.
  if (badIndex_ < options_.badPositions.size()) {
    queueFrame({wire::FrameKind::progress, 0, 0, options_.stream,
                static_cast<std::uint32_t>(options_.badPositions[badIndex_++])});
    handOver();
    schedule(kBadPositionHold);
    if (badIndex_ == options_.badPositions.size()) reanchor();
    return;
  }

  if (waitForDrain()) return;  // the session's drain handler wakes us

  const double rate = options_.kind == Kind::live ? options_.pace : options_.pace * speed();
  const bool flood = rate <= 0.0;
  const auto now = Clock::now();
  std::uint64_t due = produced_ + kMaxTicksPerWake;
  if (!flood) {
    const double elapsedTicks =
        std::chrono::duration<double, std::milli>(now - anchor_).count() / kTickMs * rate;
    due = ticksAtAnchor_ + static_cast<std::uint64_t>(elapsedTicks) + 1;
    if (options_.kind == Kind::live && due > produced_ + kMaxLiveLagTicks) {
      reanchor();
      due = produced_ + 1;
    }
    due = std::min(due, produced_ + kMaxTicksPerWake);
  }
  // Many streams share the socket's queue: each stops once it is full, so that together
  // they do not overshoot the high water by a wake-up's worth each.
  while (produced_ < due && pending_.size() < kMostPerWake &&
         socket_->queuedBytes() + pending_.size() < window_->highWater()) {
    if (!content_->next(pending_)) {
      contentDone_ = true;
      break;
    }
    ++produced_;
  }
  cutBlocks(contentDone_);

  if (options_.kind == Kind::download && options_.totalBytes > 0) {
    const int percent = static_cast<int>(bytesSent_ * 100 / options_.totalBytes);
    if (percent != lastPercent_ && percent < 100) {
      lastPercent_ = percent;
      queueFrame(
          {wire::FrameKind::progress, 0, 0, options_.stream, static_cast<std::uint32_t>(percent)});
    }
  }
  if (contentDone_ && pending_.empty()) {
    ended_ = true;
    queueFrame({wire::FrameKind::streamEnd, 0, 0, options_.stream,
                static_cast<std::uint32_t>(wire::StreamEndReason::finished)});
    handOver();
    return;
  }
  handOver();

  if (flood) {
    if (!waitForDrain()) postWake();
    return;
  }
  // Next tick on the schedule, but never busier than every 2 ms.
  const auto tickLength = std::chrono::duration<double, std::milli>(kTickMs / rate);
  const auto nextAt = anchor_ + std::chrono::duration_cast<Clock::duration>(
                                    tickLength * static_cast<double>(produced_ - ticksAtAnchor_));
  schedule(std::max<Clock::duration>(nextAt - Clock::now(), std::chrono::milliseconds(2)));
}

std::size_t StreamProducer::nextBlockSize() {
  if (options_.kind == Kind::talk) return kAudioSamplesPerTick;  // talk audio is not cut
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  if (options_.kind == Kind::download) return 2048 + rng_ % (wire::kMaxStreamBlock - 2048 + 1);
  return 256 + rng_ % (4096 - 256 + 1);
}

void StreamProducer::cutBlocks(bool flushAll) {
  std::size_t at = 0;
  for (;;) {
    if (options_.stall && dataBlocks_ >= options_.stallAfterBlocks) break;
    const std::size_t size = nextBlockSize();
    const std::size_t left = pending_.size() - at;
    if (left == 0 || (left < size && !flushAll)) break;
    const std::size_t n = std::min(size, left);
    sendBlock({pending_.data() + at, n}, 0);
    at += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Noise, a sync word without a valid header, and a well-formed header that claims more
// payload than any reader takes: what a reader of the stream must skip.
void StreamProducer::sendJunk() {
  std::uint8_t junk[96 + 2 * media::kMediaHeaderSize] = {};
  for (std::size_t i = 0; i < 96; ++i) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    junk[i] = static_cast<std::uint8_t>(rng_);
  }
  std::memcpy(junk + 96, media::kMediaSync, sizeof media::kMediaSync);
  media::MediaFrameHeader oversize;
  oversize.kind = media::kMediaVideo;
  oversize.payloadSize = 0xFFFFFF00u;
  media::encodeMediaHeader(oversize, junk + 96 + media::kMediaHeaderSize);
  queueFrame({wire::FrameKind::streamData, 0, 0, options_.stream, nextBlock_++}, junk);
  bytesSent_ += sizeof junk;
}

void StreamProducer::queueFrame(const wire::FrameHeader& header,
                                std::span<const std::uint8_t> payload) {
  wire::appendFrame(batch_, header, payload);
}

void StreamProducer::sendBlock(std::span<const std::uint8_t> bytes, std::uint8_t flags) {
  queueFrame({wire::FrameKind::streamData, flags, 0, options_.stream, nextBlock_++}, bytes);
  if (!(flags & wire::kFlagStreamHead)) ++dataBlocks_;
  bytesSent_ += bytes.size();
  ++batchBlocks_;
  batchBytes_ += bytes.size();
  // Junk between two blocks of the stream, often inside a frame: readers must cope.
  if (options_.garbageEvery && !(flags & wire::kFlagStreamHead) &&
      dataBlocks_ % options_.garbageEvery == 0)
    sendJunk();
}

void StreamProducer::handOver() {
  if (batch_.empty()) return;
  ++handOvers_;
  if (socket_->sendFrames(batch_)) {
    sentBlocks_.fetch_add(batchBlocks_, std::memory_order_relaxed);
    sentBytes_.fetch_add(batchBytes_, std::memory_order_relaxed);
  }
  batchBlocks_ = batchBytes_ = 0;
}

}  // namespace qorv::devsim
