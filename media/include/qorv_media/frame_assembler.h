// The devices' container read as whole media units: MediaScanner finds the frames across
// blocks, and this gives them presentation times. The frame header's own time is wall
// clock to the second, too coarse to play by, so video advances by one frame interval of
// the header's frame rate and audio by its sample count, both from the arrival of the
// first unit. When a stream falls behind the arrival clock by more than kResyncLag (the
// device stalled, frames were lost), that kind restarts from the arrival time, so a
// player does not fall ever further behind; times never go back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "qorv_media/container_reader.h"
#include "qorv_media/frame_scanner.h"

namespace qorv::media {

class FrameAssembler final : public ContainerReader {
 public:
  static constexpr std::int64_t kSecond = 1'000'000'000;
  static constexpr std::int64_t kResyncLag = kSecond;
  // Used when a video header carries no frame rate.
  static constexpr std::uint8_t kFallbackFrameRate = 25;

  void feed(std::span<const std::uint8_t> block, ArrivalClock::time_point arrival) override {
    bytes_ += block.size();
    scanner_.feed(block);
    arrival_ = arrival;
  }

  std::optional<MediaUnit> next() override {
    while (auto frame = scanner_.next()) {
      const MediaFrameHeader& h = frame->header;
      if (h.kind != kMediaVideo && h.kind != kMediaAudio) {
        ++otherUnits_;
        continue;
      }
      if (!origin_) origin_ = arrival_;
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(arrival_ - *origin_).count();
      MediaUnit unit;
      unit.sequence = h.sequence;
      unit.payload = std::move(frame->payload);
      if (h.kind == kMediaVideo) {
        ++videoUnits_;
        unit.kind = UnitKind::video;
        unit.keyFrame = h.keyFlag == kVideoKeyFrame;
        unit.width = h.width;
        unit.height = h.height;
        unit.frameRate = h.frameRate ? h.frameRate : kFallbackFrameRate;
        unit.duration = kSecond / unit.frameRate;
        unit.pts = video_.place(now, unit.duration);
      } else {
        ++audioUnits_;
        unit.kind = UnitKind::audio;
        unit.audioRate = h.audioRate ? h.audioRate : 8000;
        // A-law: one byte per sample and channel.
        const std::uint32_t channels = std::max<std::uint16_t>(h.audioChannels, 1);
        const auto samples = static_cast<std::int64_t>(unit.payload.size() / channels);
        unit.duration = samples * kSecond / unit.audioRate;
        unit.pts = audio_.place(now, unit.duration);
      }
      return unit;
    }
    return std::nullopt;
  }

  ReaderCounters counters() const override {
    ReaderCounters c;
    c.bytes = bytes_;
    c.videoUnits = videoUnits_;
    c.audioUnits = audioUnits_;
    c.otherUnits = otherUnits_;
    c.garbageBytes = scanner_.garbage();
    c.streamHeads = scanner_.streamHeads();
    return c;
  }

  // Bytes held for a frame not complete yet.
  std::size_t pending() const { return scanner_.pending(); }

 private:
  // The running time of one kind of unit.
  struct Track {
    std::optional<std::int64_t> nextPts;
    std::int64_t place(std::int64_t now, std::int64_t duration) {
      std::int64_t pts = nextPts.value_or(now);
      if (now - pts > kResyncLag) pts = now;
      nextPts = pts + duration;
      return pts;
    }
  };

  MediaScanner scanner_;
  ArrivalClock::time_point arrival_{};
  std::optional<ArrivalClock::time_point> origin_;
  Track video_;
  Track audio_;
  std::uint64_t bytes_ = 0;
  std::uint64_t videoUnits_ = 0;
  std::uint64_t audioUnits_ = 0;
  std::uint64_t otherUnits_ = 0;
};

}  // namespace qorv::media
