// Finds media frames (media_frame.h) again in a byte stream that arrives in arbitrary
// blocks: bytes before a valid header (a stream head, garbage) are skipped and counted.
// scanMediaFrame is the one search for frames; the stream reader's parser runs it on
// its own buffer, MediaScanner owns a buffer and hands out copies (tests, tools, and the
// host's frame assembler on top of it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "qorv_media/media_frame.h"
#include "qorv_media/stream_head.h"

namespace qorv::media {

// Where the next frame of `bytes` stands: `skip` bytes before it can never start one
// (no sync word, or a header that does not check out), and `header` once the whole
// frame is there. Without a header, what follows `skip` waits for more bytes.
struct FrameScan {
  std::size_t skip = 0;
  std::optional<MediaFrameHeader> header;
};

inline FrameScan scanMediaFrame(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  const std::size_t end = bytes.size();
  // First offset at or after `from` where the sync word starts, or where a prefix of it
  // runs up to the end (the rest may come with the next block).
  const auto findSync = [&](std::size_t from) {
    while (from < end) {
      const void* hit = std::memchr(data + from, kMediaSync[0], end - from);
      if (!hit) return end;
      const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      if (std::memcmp(data + at, kMediaSync, std::min<std::size_t>(4, end - at)) == 0) return at;
      from = at + 1;
    }
    return end;
  };
  std::size_t pos = 0;
  while (end - pos >= kMediaHeaderSize) {
    const std::uint8_t* p = data + pos;
    if (std::memcmp(p, kMediaSync, 4) != 0) {
      pos = findSync(pos + 1);
      continue;
    }
    // A wrong checksum or an oversize length means this is no header: step past its
    // sync word and look again. Nothing is reserved for the announced length.
    auto header = decodeMediaHeader(p);
    if (!header) {
      ++pos;
      continue;
    }
    if (end - pos < kMediaHeaderSize + header->payloadSize) break;
    return {pos, header};
  }
  return {pos, std::nullopt};
}

struct ScannedFrame {
  MediaFrameHeader header;
  std::vector<std::uint8_t> payload;
};

class MediaScanner {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }

  std::optional<ScannedFrame> next() {
    // A stream head where a frame could start is skipped whole and counted as one.
    while (pending() >= kStreamHeadSize && isStreamHead(buffer_.data() + at_)) {
      at_ += kStreamHeadSize;
      skipped_ += kStreamHeadSize;
      ++streamHeads_;
    }
    const auto scan = scanMediaFrame(std::span(buffer_).subspan(at_));
    at_ += scan.skip;
    skipped_ += scan.skip;
    if (!scan.header) {
      compact();
      return std::nullopt;
    }
    const std::uint8_t* p = buffer_.data() + at_ + kMediaHeaderSize;
    ScannedFrame frame{*scan.header, {p, p + scan.header->payloadSize}};
    at_ += kMediaHeaderSize + scan.header->payloadSize;
    compact();
    return frame;
  }

  // Bytes that were not part of any frame (stream heads included).
  std::uint64_t skipped() const { return skipped_; }
  // Stream heads among them.
  std::uint64_t streamHeads() const { return streamHeads_; }
  // Skipped bytes that were no stream head: garbage, broken or truncated headers.
  std::uint64_t garbage() const { return skipped_ - streamHeads_ * kStreamHeadSize; }
  std::size_t pending() const { return buffer_.size() - at_; }

 private:
  void compact() {
    if (at_ > 65536 || at_ == buffer_.size()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
    }
  }

  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t streamHeads_ = 0;
};

}  // namespace qorv::media
