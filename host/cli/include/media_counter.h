// Counts the media frames in the bytes a stream delivers. The devices frame every H.264
// access unit and every A-law block behind a 40-byte header with a sync word and a
// checksum, and cut the framed stream into blocks that ignore frame boundaries. The
// counter finds headers again across block boundaries, skips payloads without copying
// them, and steps over anything else (the stream head, garbage) byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

namespace qorv::host::cli {

struct MediaStats {
  std::uint64_t bytes = 0;   // every byte fed
  std::uint64_t frames = 0;  // complete headers found (payload may still be arriving)
  std::uint64_t videoFrames = 0;
  std::uint64_t keyFrames = 0;
  std::uint64_t audioFrames = 0;
  std::uint64_t otherBytes = 0;  // bytes outside any frame (stream head, garbage)
  std::uint16_t width = 0;       // of the latest video frame
  std::uint16_t height = 0;
  std::uint8_t frameRate = 0;
  std::uint32_t audioRate = 0;  // of the latest audio frame
  // Content time (local) of the first and the latest frame, as the frames carry it.
  std::optional<std::time_t> firstFrameTime;
  std::optional<std::time_t> lastFrameTime;
};

// What one feed() found.
struct FeedResult {
  std::uint32_t frames = 0;
  std::uint32_t keyFrames = 0;
};

class MediaFrameCounter {
 public:
  FeedResult feed(const std::uint8_t* data, std::size_t size);
  const MediaStats& stats() const { return m_stats; }

 private:
  void scanWindow(FeedResult& result);

  MediaStats m_stats;
  std::vector<std::uint8_t> m_window;  // bytes not yet known to be payload
  std::size_t m_at = 0;                // first unscanned byte of m_window
  std::uint64_t m_skip = 0;            // payload bytes still to skip in the input
  std::uint64_t m_lastStamp = 0;       // packed content time of the latest frame
};

}  // namespace qorv::host::cli
