// Little-endian integers in byte buffers: the one set of helpers for the stream
// container, the wire and the stand-ins. Byte shifts, so any alignment and any host
// order will do, and usable in constant expressions.
#pragma once

#include <cstdint>

namespace qorv::media {

constexpr void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint16_t getLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t getLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

static_assert([] {
  std::uint8_t b[4]{};
  putLe32(b, 0x80402010u);
  const bool order = b[0] == 0x10 && b[1] == 0x20 && b[2] == 0x40 && b[3] == 0x80;
  const bool back = getLe32(b) == 0x80402010u && getLe16(b + 2) == 0x8040;
  putLe16(b, 0xFFFE);
  return order && back && b[0] == 0xFE && b[1] == 0xFF && b[2] == 0x40;
}());

}  // namespace qorv::media
