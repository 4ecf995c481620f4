// The small headers a raw stream file puts before each frame's payload. Multi-byte
// values are little-endian.
//
//   key frame (16): 00 00 01 FD | 2 | fps | width/8 | height/8 | u32 time | u32 length
//   other video (8): 00 00 01 FC | u32 length
//   audio (8):      00 00 01 F0 | audio type | bits | u16 length
//
// time = ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) |
//        (minute << 6) | second, the fields not masked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StreamReaderModule.h"

namespace calmoth {

inline constexpr std::size_t kKeyFrameHeaderSize = 16;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kAudioHeaderSize = 8;
inline constexpr std::size_t kMaxFrameHeaderSize = kKeyFrameHeaderSize;

std::uint32_t frameTime(const ParsedFrame& frame);

void buildKeyFrameHeader(const ParsedFrame& frame, std::uint8_t out[kKeyFrameHeaderSize]);
void buildFrameHeader(const ParsedFrame& frame, std::uint8_t out[kFrameHeaderSize]);
void buildAudioHeader(const ParsedFrame& frame, std::uint8_t out[kAudioHeaderSize]);

// The header a download stores before `frame`: its length, or 0 for a frame that is not
// stored (a kind other than video and audio, or a video key flag other than 0 and 1).
std::size_t buildHeaderFor(const ParsedFrame& frame, std::uint8_t out[kMaxFrameHeaderSize]);

}  // namespace calmoth
