// The recording and live stream framing of the simulated devices: every media frame
// (H.264 access unit or G.711 A-law block) travels behind a fixed 40-byte header.
// Devices cut the framed stream into blocks that ignore frame boundaries; readers
// (the stream parser, the host tool) find frames again by the sync word and the header
// checksum, so garbage between frames can be skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qorv::media {

inline constexpr std::uint8_t kMediaSync[4] = {'Q', 'M', 'F', 'R'};
inline constexpr std::size_t kMediaHeaderSize = 40;
// A frame longer than this is refused by readers rather than buffered.
inline constexpr std::uint32_t kMediaMaxPayload = 4u << 20;

enum MediaKind : std::uint8_t {
  kMediaVideo = 1,  // H.264 Annex B access unit
  kMediaAudio = 2,  // G.711 A-law samples
};

enum VideoKeyFlag : std::uint8_t {
  kVideoKeyFrame = 0,
  kVideoOtherFrame = 1,
};

// Decoded header. Offsets of the encoded form are given per field.
struct MediaFrameHeader {
  std::uint8_t kind = 0;        // 4: MediaKind
  std::uint8_t keyFlag = 0;     // 5: VideoKeyFlag (video); 0 for audio
  std::uint8_t audioType = 0;   // 6: audio codec id (audio; 1 = G.711 A-law)
  std::uint8_t frameRate = 0;   // 7: frames per second (video)
  std::uint32_t payloadSize = 0;  // 8
  std::uint32_t sequence = 0;     // 12: per stream, counts frames from 0
  std::uint16_t year = 0;         // 16
  std::uint8_t month = 0;         // 18
  std::uint8_t day = 0;           // 19
  std::uint8_t hour = 0;          // 20
  std::uint8_t minute = 0;        // 21
  std::uint8_t second = 0;        // 22
  std::uint8_t reserved23 = 0;    // 23
  std::uint16_t width = 0;        // 24
  std::uint16_t height = 0;       // 26
  std::uint16_t audioBits = 0;    // 28: bits per decoded sample (16)
  std::uint16_t audioChannels = 0;  // 30
  std::uint32_t audioRate = 0;      // 32: samples per second
  // 36: uint32 checksum of bytes 0..35 (see mediaHeaderChecksum)
};

namespace detail {
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
}  // namespace detail

// FNV-1a over the first 36 header bytes.
inline std::uint32_t mediaHeaderChecksum(const std::uint8_t* header) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < 36; ++i) h = (h ^ header[i]) * 16777619u;
  return h;
}

// Writes the 40-byte header into `out`.
inline void encodeMediaHeader(const MediaFrameHeader& h, std::uint8_t* out) {
  using namespace detail;
  std::memcpy(out, kMediaSync, 4);                 // sync
  out[4] = h.kind;                                 // kind
  out[5] = h.keyFlag;                              // keyFlag
  out[6] = h.audioType;                            // audioType
  out[7] = h.frameRate;                            // frameRate
  put32(out + 8, h.payloadSize);                   // payloadSize
  put32(out + 12, h.sequence);                     // sequence
  put16(out + 16, h.year);                         // year
  out[18] = h.month;                               // month
  out[19] = h.day;                                 // day
  out[20] = h.hour;                                // hour
  out[21] = h.minute;                              // minute
  out[22] = h.second;                              // second
  out[23] = h.reserved23;                          // reserved
  put16(out + 24, h.width);                        // width
  put16(out + 26, h.height);                       // height
  put16(out + 28, h.audioBits);                    // audioBits
  put16(out + 30, h.audioChannels);                // audioChannels
  put32(out + 32, h.audioRate);                    // audioRate
  put32(out + 36, mediaHeaderChecksum(out));       // checksum
}

// Reads a header from 40 bytes: nothing when the sync word or checksum is wrong or the
// payload is larger than kMediaMaxPayload.
inline std::optional<MediaFrameHeader> decodeMediaHeader(const std::uint8_t* in) {
  using namespace detail;
  if (std::memcmp(in, kMediaSync, 4) != 0) return std::nullopt;
  if (get32(in + 36) != mediaHeaderChecksum(in)) return std::nullopt;
  MediaFrameHeader h;
  h.kind = in[4];
  h.keyFlag = in[5];
  h.audioType = in[6];
  h.frameRate = in[7];
  h.payloadSize = get32(in + 8);
  h.sequence = get32(in + 12);
  h.year = get16(in + 16);
  h.month = in[18];
  h.day = in[19];
  h.hour = in[20];
  h.minute = in[21];
  h.second = in[22];
  h.reserved23 = in[23];
  h.width = get16(in + 24);
  h.height = get16(in + 26);
  h.audioBits = get16(in + 28);
  h.audioChannels = get16(in + 30);
  h.audioRate = get32(in + 32);
  if (h.payloadSize > kMediaMaxPayload) return std::nullopt;
  return h;
}

}  // namespace qorv::media
