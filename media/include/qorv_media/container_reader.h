// What a gateway needs from a device's stream container, whatever the make: blocks as a
// plug-in's live or playback callback hands them over in, whole video access units and
// audio frames out, each with a presentation time. One reader per stream; a make with
// another container adds its own implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorv::media {

using ArrivalClock = std::chrono::steady_clock;

enum class UnitKind : std::uint8_t { video, audio };

struct MediaUnit {
  UnitKind kind = UnitKind::video;
  bool keyFrame = false;    // video: an IDR access unit (SPS/PPS in front)
  std::uint16_t width = 0;  // video
  std::uint16_t height = 0;
  std::uint8_t frameRate = 0;
  std::uint32_t audioRate = 0;  // audio: samples per second
  std::uint32_t sequence = 0;   // as the container numbers it
  // Nanoseconds since the first unit of the stream arrived; never decreasing per kind.
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  std::vector<std::uint8_t> payload;  // H.264 Annex B access unit, or A-law samples
};

struct ReaderCounters {
  std::uint64_t bytes = 0;  // every byte fed
  std::uint64_t videoUnits = 0;
  std::uint64_t audioUnits = 0;
  std::uint64_t otherUnits = 0;    // frames of a kind no output carries (dropped)
  std::uint64_t garbageBytes = 0;  // skipped: no header, broken or truncated headers
  std::uint64_t streamHeads = 0;
};

class ContainerReader {
 public:
  virtual ~ContainerReader() = default;
  // `arrival`: when the callback delivered the block; it times the units it completes.
  virtual void feed(std::span<const std::uint8_t> block, ArrivalClock::time_point arrival) = 0;
  // The next whole unit, or nothing until more blocks come.
  virtual std::optional<MediaUnit> next() = 0;
  virtual ReaderCounters counters() const = 0;
};

}  // namespace qorv::media
