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

#include "qorv_media/little_endian.h"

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
  std::uint8_t kind = 0;            // 4: MediaKind
  std::uint8_t keyFlag = 0;         // 5: VideoKeyFlag (video); 0 for audio
  std::uint8_t audioType = 0;       // 6: audio codec id (audio; 1 = G.711 A-law)
  std::uint8_t frameRate = 0;       // 7: frames per second (video)
  std::uint32_t payloadSize = 0;    // 8
  std::uint32_t sequence = 0;       // 12: per stream, counts frames from 0
  std::uint16_t year = 0;           // 16
  std::uint8_t month = 0;           // 18
  std::uint8_t day = 0;             // 19
  std::uint8_t hour = 0;            // 20
  std::uint8_t minute = 0;          // 21
  std::uint8_t second = 0;          // 22
  std::uint8_t reserved23 = 0;      // 23
  std::uint16_t width = 0;          // 24
  std::uint16_t height = 0;         // 26
  std::uint16_t audioBits = 0;      // 28: bits per decoded sample (16)
  std::uint16_t audioChannels = 0;  // 30
  std::uint32_t audioRate = 0;      // 32: samples per second
  // 36: uint32 checksum of bytes 0..35 (see mediaHeaderChecksum)
};

// FNV-1a over the first 36 header bytes.
inline std::uint32_t mediaHeaderChecksum(const std::uint8_t* header) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < 36; ++i) h = (h ^ header[i]) * 16777619u;
  return h;
}

// Writes the 40-byte header into `out`.
inline void encodeMediaHeader(const MediaFrameHeader& h, std::uint8_t* out) {
  std::memcpy(out, kMediaSync, 4);
  out[4] = h.kind;
  out[5] = h.keyFlag;
  out[6] = h.audioType;
  out[7] = h.frameRate;
  putLe32(out + 8, h.payloadSize);
  putLe32(out + 12, h.sequence);
  putLe16(out + 16, h.year);
  out[18] = h.month;
  out[19] = h.day;
  out[20] = h.hour;
  out[21] = h.minute;
  out[22] = h.second;
  out[23] = h.reserved23;
  putLe16(out + 24, h.width);
  putLe16(out + 26, h.height);
  putLe16(out + 28, h.audioBits);
  putLe16(out + 30, h.audioChannels);
  putLe32(out + 32, h.audioRate);
  putLe32(out + 36, mediaHeaderChecksum(out));
}

// Reads a header from 40 bytes: nothing when the sync word or checksum is wrong or the
// payload is larger than kMediaMaxPayload.
inline std::optional<MediaFrameHeader> decodeMediaHeader(const std::uint8_t* in) {
  if (std::memcmp(in, kMediaSync, 4) != 0) return std::nullopt;
  if (getLe32(in + 36) != mediaHeaderChecksum(in)) return std::nullopt;
  MediaFrameHeader h;
  h.kind = in[4];
  h.keyFlag = in[5];
  h.audioType = in[6];
  h.frameRate = in[7];
  h.payloadSize = getLe32(in + 8);
  h.sequence = getLe32(in + 12);
  h.year = getLe16(in + 16);
  h.month = in[18];
  h.day = in[19];
  h.hour = in[20];
  h.minute = in[21];
  h.second = in[22];
  h.reserved23 = in[23];
  h.width = getLe16(in + 24);
  h.height = getLe16(in + 26);
  h.audioBits = getLe16(in + 28);
  h.audioChannels = getLe16(in + 30);
  h.audioRate = getLe32(in + 32);
  if (h.payloadSize > kMediaMaxPayload) return std::nullopt;
  return h;
}

}  // namespace qorv::media
