// Finds media frames (media_frame.h) again in a byte stream that arrives in arbitrary
// blocks: bytes before a valid header (a stream head, garbage) are skipped and counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devsim/wire/media_frame.h"

namespace qorv::wire {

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
    while (buffer_.size() - at_ >= kMediaHeaderSize) {
      const std::uint8_t* p = buffer_.data() + at_;
      if (auto header = decodeMediaHeader(p)) {
        if (buffer_.size() - at_ < kMediaHeaderSize + header->payloadSize) break;
        ScannedFrame frame{*header, {p + kMediaHeaderSize, p + kMediaHeaderSize + header->payloadSize}};
        at_ += kMediaHeaderSize + header->payloadSize;
        compact();
        return frame;
      }
      ++at_;
      ++skipped_;
    }
    compact();
    return std::nullopt;
  }

  // Bytes that were not part of any frame.
  std::uint64_t skipped() const { return skipped_; }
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
};

}  // namespace qorv::wire
