#include "frame_headers.h"

namespace calmoth {

namespace {

void putLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putStartCode(std::uint8_t* p, std::uint8_t last) {
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x01;
  p[3] = last;
}

constexpr std::uint8_t kKeyFrameCode = 0xFD;
constexpr std::uint8_t kFrameCode = 0xFC;
constexpr std::uint8_t kAudioCode = 0xF0;
constexpr std::uint8_t kKeyFrameVersion = 2;

}  // namespace

std::uint32_t frameTime(const ParsedFrame& f) {
  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  // Each field starts where the one below ends: 6 bits each for second and minute, 5 each for hour
  // and day, 4 for month and 6 for the year, which fits 2000 to 2063. Hour 10, minute 20, second
  // 30 contribute 40960 + 1280 + 30 = 42270.
  return (u(f.year - 2000) << 26) | (u(f.month) << 22) | (u(f.day) << 17) | (u(f.hour) << 12) |
         (u(f.minute) << 6) | u(f.second);
}

void buildKeyFrameHeader(const ParsedFrame& f, std::uint8_t out[kKeyFrameHeaderSize]) {
  putStartCode(out, kKeyFrameCode);
  out[4] = kKeyFrameVersion;
  out[5] = static_cast<std::uint8_t>(f.frameRate);   // frames per second
  out[6] = static_cast<std::uint8_t>(f.width / 8);   // width in 8-pixel units
  out[7] = static_cast<std::uint8_t>(f.height / 8);  // height in 8-pixel units
  putLe32(out + 8, frameTime(f));
  putLe32(out + 12, static_cast<std::uint32_t>(f.payloadLength));
}

void buildFrameHeader(const ParsedFrame& f, std::uint8_t out[kFrameHeaderSize]) {
  putStartCode(out, kFrameCode);
  putLe32(out + 4, static_cast<std::uint32_t>(f.payloadLength));
}

void buildAudioHeader(const ParsedFrame& f, std::uint8_t out[kAudioHeaderSize]) {
  putStartCode(out, kAudioCode);
  out[4] = f.audioType;
  out[5] = static_cast<std::uint8_t>(f.audioBits);                // bits per sample
  putLe16(out + 6, static_cast<std::uint32_t>(f.payloadLength));  // payload length (low 16 bits)
}

// The buffer must have room for the largest header whatever the frame. Only the returned number of
// bytes is filled in, and a result of 0 leaves the buffer untouched.
std::size_t buildHeaderFor(const ParsedFrame& f, std::uint8_t out[kMaxFrameHeaderSize]) {
  if (f.kind == STREAM_PARSER_FRAME_VIDEO && f.keyFlag == STREAM_PARSER_KEY_FRAME) {
    buildKeyFrameHeader(f, out);
    return kKeyFrameHeaderSize;
  }
  if (f.kind == STREAM_PARSER_FRAME_VIDEO && f.keyFlag == STREAM_PARSER_OTHER_FRAME) {
    buildFrameHeader(f, out);
    return kFrameHeaderSize;
  }
  if (f.kind == STREAM_PARSER_FRAME_AUDIO) {
    buildAudioHeader(f, out);
    return kAudioHeaderSize;
  }
  return 0;
}

}  // namespace calmoth
