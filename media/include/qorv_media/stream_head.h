// The 40-byte stream head: the first block of every live, playback and talk stream and
// the first bytes of every recording file of the devices. It tells a reader what the
// framed media behind it (media_frame.h) carry. Its sync word differs from a media
// frame's, so frame readers skip it like any other bytes between frames.
//
// Layout, little-endian:
//   0  "QSHD"
//   4  u16 version (1)
//   6  u8  kind         StreamKind
//   7  u8  videoCodec   1 = H.264
//   8  u8  audioCodec   1 = G.711 A-law
//   9  u8  frameRate
//   10 u16 width
//   12 u16 height
//   14 u16 audioRate    samples per second
//   16 u32 channel      device channel number
//   20 u16 year, 22 u8 month, day, hour, minute, second (27): start of the content
//   28 u32 reserved
//   32 u32 reserved
//   36 u32 FNV-1a over bytes 0..35 (the same as a media frame header's)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "qorv_media/little_endian.h"
#include "qorv_media/media_frame.h"

namespace qorv::media {

inline constexpr std::uint8_t kStreamHeadSync[4] = {'Q', 'S', 'H', 'D'};
inline constexpr std::size_t kStreamHeadSize = 40;
inline constexpr std::uint16_t kStreamHeadVersion = 1;

enum class StreamKind : std::uint8_t {
  liveMain = 1,
  liveSub = 2,
  recording = 3,
  talk = 4,
};

// Device local time, no zone, as the head carries it.
struct StreamStart {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  friend bool operator==(const StreamStart&, const StreamStart&) = default;
};

struct StreamHead {
  StreamKind kind = StreamKind::liveMain;
  std::uint8_t videoCodec = 1;
  std::uint8_t audioCodec = 1;
  std::uint8_t frameRate = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t audioRate = 8000;
  std::uint32_t channel = 0;
  StreamStart start;
};

// 40 bytes that carry the head's sync word, version and checksum. Frame readers need no
// more: a head is no frame, and not garbage either.
inline bool isStreamHead(const std::uint8_t* in) {
  if (std::memcmp(in, kStreamHeadSync, 4) != 0) return false;
  if (getLe16(in + 4) != kStreamHeadVersion) return false;
  return getLe32(in + 36) == mediaHeaderChecksum(in);
}

// Writes the 40-byte head into `out`.
inline void encodeStreamHead(const StreamHead& h, std::uint8_t* out) {
  std::memset(out, 0, kStreamHeadSize);
  std::memcpy(out, kStreamHeadSync, 4);
  putLe16(out + 4, kStreamHeadVersion);
  out[6] = static_cast<std::uint8_t>(h.kind);
  out[7] = h.videoCodec;
  out[8] = h.audioCodec;
  out[9] = h.frameRate;
  putLe16(out + 10, h.width);
  putLe16(out + 12, h.height);
  putLe16(out + 14, h.audioRate);
  putLe32(out + 16, h.channel);
  putLe16(out + 20, h.start.year);
  out[22] = h.start.month;
  out[23] = h.start.day;
  out[24] = h.start.hour;
  out[25] = h.start.minute;
  out[26] = h.start.second;
  putLe32(out + 36, mediaHeaderChecksum(out));
}

// Reads a head from 40 bytes: nothing when the sync word, version or checksum is wrong.
inline std::optional<StreamHead> decodeStreamHead(const std::uint8_t* in) {
  if (!isStreamHead(in)) return std::nullopt;
  StreamHead h;
  h.kind = static_cast<StreamKind>(in[6]);
  h.videoCodec = in[7];
  h.audioCodec = in[8];
  h.frameRate = in[9];
  h.width = getLe16(in + 10);
  h.height = getLe16(in + 12);
  h.audioRate = getLe16(in + 14);
  h.channel = getLe32(in + 16);
  h.start.year = getLe16(in + 20);
  h.start.month = in[22];
  h.start.day = in[23];
  h.start.hour = in[24];
  h.start.minute = in[25];
  h.start.second = in[26];
  return h;
}

}  // namespace qorv::media
