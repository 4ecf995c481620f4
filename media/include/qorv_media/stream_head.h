// The 40-byte stream head that opens every live, playback and talk stream and every
// recording file of the devices (its full layout and the device side's encoder are in
// devsim/wire/stream_head.h). Frame readers only need to know one when they see it: it is
// no frame, and not garbage either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qorv_media/media_frame.h"

namespace qorv::media {

inline constexpr std::uint8_t kStreamHeadSync[4] = {'Q', 'S', 'H', 'D'};
inline constexpr std::size_t kStreamHeadSize = 40;
inline constexpr std::uint16_t kStreamHeadVersion = 1;

// 40 bytes that carry the head's sync word, version and checksum (FNV-1a over bytes
// 0..35, the same as a media frame header's).
inline bool isStreamHead(const std::uint8_t* in) {
  if (std::memcmp(in, kStreamHeadSync, 4) != 0) return false;
  if (detail::get16(in + 4) != kStreamHeadVersion) return false;
  return detail::get32(in + 36) == mediaHeaderChecksum(in);
}

}  // namespace qorv::media
