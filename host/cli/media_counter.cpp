#include "media_counter.h"

#include <algorithm>

#include "qorv_media/media_frame.h"

namespace qorv::host::cli {

namespace {

// Bytes of input taken into the window at a time while looking for a header: bounds the
// payload bytes copied when a header turns up early in the chunk.
constexpr std::size_t kScanChunk = 4096;

std::optional<std::time_t> frameTime(const media::MediaFrameHeader& h) {
  if (h.year < 1970 || h.month < 1 || h.month > 12 || h.day < 1 || h.day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = h.year - 1900;
  tm.tm_mon = h.month - 1;
  tm.tm_mday = h.day;
  tm.tm_hour = h.hour;
  tm.tm_min = h.minute;
  tm.tm_sec = h.second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

void countFrame(const media::MediaFrameHeader& header, MediaStats& stats, std::uint64_t& lastStamp,
                FeedResult& result) {
  ++stats.frames;
  ++result.frames;
  if (header.kind == media::kMediaVideo) {
    ++stats.videoFrames;
    if (header.keyFlag == media::kVideoKeyFrame) {
      ++stats.keyFrames;
      ++result.keyFrames;
    }
    stats.width = header.width;
    stats.height = header.height;
    stats.frameRate = header.frameRate;
  } else if (header.kind == media::kMediaAudio) {
    ++stats.audioFrames;
    stats.audioRate = header.audioRate;
  }
  // Converting the content time costs a time-zone lookup: do it once per second of content.
  const std::uint64_t stamp =
      (std::uint64_t(header.year) << 40) | (std::uint64_t(header.month) << 32) |
      (std::uint64_t(header.day) << 24) | (std::uint64_t(header.hour) << 16) |
      (std::uint64_t(header.minute) << 8) | header.second;
  if (stamp == lastStamp && stats.lastFrameTime) return;
  lastStamp = stamp;
  if (auto t = frameTime(header)) {
    if (!stats.firstFrameTime) stats.firstFrameTime = t;
    stats.lastFrameTime = t;
  }
}

}  // namespace

FeedResult MediaFrameCounter::feed(const std::uint8_t* data, std::size_t size) {
  FeedResult result;
  m_stats.bytes += size;
  while (size > 0) {
    if (m_skip > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, size));
      m_skip -= n;
      data += n;
      size -= n;
      continue;
    }
    const std::size_t n = std::min(size, kScanChunk);
    m_window.insert(m_window.end(), data, data + n);
    data += n;
    size -= n;
    scanWindow(result);
  }
  return result;
}

void MediaFrameCounter::scanWindow(FeedResult& result) {
  while (m_window.size() - m_at >= media::kMediaHeaderSize) {
    const std::uint8_t* p = m_window.data() + m_at;
    auto header = media::decodeMediaHeader(p);
    if (!header) {
      ++m_at;
      ++m_stats.otherBytes;
      continue;
    }
    countFrame(*header, m_stats, m_lastStamp, result);
    const std::uint64_t frameEnd = m_at + media::kMediaHeaderSize + header->payloadSize;
    if (frameEnd <= m_window.size()) {
      m_at = static_cast<std::size_t>(frameEnd);
      continue;
    }
    // The rest of the payload is still to come: skip it in the input.
    m_skip = frameEnd - m_window.size();
    m_window.clear();
    m_at = 0;
    return;
  }
  // Keep the tail that may start a header.
  m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(m_at));
  m_at = 0;
}

}  // namespace qorv::host::cli
