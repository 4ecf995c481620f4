// Little-endian field writing and bounds-checked reading for frame payloads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_media/little_endian.h"

namespace qorv::wire {

// Texts carry a u16 length; blobs a u32 length, bounded by the frame size anyway.
inline constexpr std::size_t kMaxText = 1024;

// Fields go out back to back with no tags, padding or names, so a PayloadReader must ask for the
// same types in the same order.
class PayloadWriter {
 public:
  PayloadWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  PayloadWriter& u16(std::uint16_t v) {
    std::uint8_t b[2];
    media::putLe16(b, v);
    bytes_.insert(bytes_.end(), b, b + 2);
    return *this;
  }
  PayloadWriter& u32(std::uint32_t v) {
    std::uint8_t b[4];
    media::putLe32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
    return *this;
  }
  PayloadWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  // Low half first, which makes the eight bytes one little-endian number: 0x0000000100000002 goes
  // out as 02 00 00 00 01 00 00 00.
  PayloadWriter& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    return u32(static_cast<std::uint32_t>(v >> 32));
  }
  // Texts longer than kMaxText are cut.
  PayloadWriter& text(std::string_view s) {
    // The cut counts bytes, not characters, and keeps the length within what PayloadReader::text()
    // accepts.
    const std::size_t n = std::min(s.size(), kMaxText);
    u16(static_cast<std::uint16_t>(n));
    bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  PayloadWriter& blob(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; a read past the end sets the reader failed and yields zeros,
// so decoders read everything and check ok() once.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() {
    const std::uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  std::uint16_t u16() {
    const std::uint8_t* p = take(2);
    return p ? media::getLe16(p) : 0;
  }
  std::uint32_t u32() {
    const std::uint8_t* p = take(4);
    return p ? media::getLe32(p) : 0;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() {
    // The low half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    const std::uint64_t lo = u32();
    return lo | (std::uint64_t(u32()) << 32);
  }
  std::string text() {
    const std::size_t n = u16();
    if (n > kMaxText) {
      ok_ = false;
      return {};
    }
    const std::uint8_t* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  std::vector<std::uint8_t> blob() {
    // The length comes from the payload; take() holds it against the bytes left before the vector
    // is built, so an oversized length allocates nothing.
    const std::size_t n = u32();
    const std::uint8_t* p = take(n);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  const std::uint8_t* take(std::size_t n) {
    // Comparing with what is left avoids at_ + n, which could wrap; at_ never passes the size, so
    // the subtraction can't. With 10 bytes and at_ at 8, a u32 finds 2 < 4 and fails. After that
    // every read fails, even one that would fit, so later fields can't be taken from the wrong
    // place.
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace qorv::wire
