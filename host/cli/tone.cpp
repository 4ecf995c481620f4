#include "tone.h"

#include <cmath>
#include <numbers>

namespace qorv::host::cli {

std::uint8_t alawEncode(std::int16_t sample) {
  // 13-bit magnitude, segment by the position of the leading one, 4 mantissa bits;
  // even bits inverted (0x55) as G.711 transmits them.
  int value = sample >> 3;
  std::uint8_t sign = 0x80;
  if (value < 0) {
    value = -value - 1;
    sign = 0x00;
  }
  if (value > 0xFFF) value = 0xFFF;
  std::uint8_t code;
  if (value < 32) {
    code = static_cast<std::uint8_t>(value >> 1);
  } else {
    int segment = 1;
    for (int v = value >> 5; v > 1; v >>= 1) ++segment;
    code = static_cast<std::uint8_t>((segment << 4) | ((value >> segment) & 0x0F));
  }
  return static_cast<std::uint8_t>((code | sign) ^ 0x55);
}

std::int16_t alawDecode(std::uint8_t code) {
  code ^= 0x55;
  const int segment = (code >> 4) & 0x07;
  const int mantissa = code & 0x0F;
  int magnitude = segment == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (segment - 1);
  return static_cast<std::int16_t>((code & 0x80) ? magnitude : -magnitude);
}

ToneGenerator::ToneGenerator(double frequency, int sampleRate, double amplitude)
    : m_step(2 * std::numbers::pi * frequency / sampleRate), m_amplitude(amplitude) {}

std::vector<std::uint8_t> ToneGenerator::nextBlock(std::size_t samples) {
  std::vector<std::uint8_t> block(samples);
  for (auto& code : block) {
    code =
        alawEncode(static_cast<std::int16_t>(std::lround(std::sin(m_phase) * m_amplitude * 32767)));
    m_phase += m_step;
    if (m_phase > 2 * std::numbers::pi) m_phase -= 2 * std::numbers::pi;
  }
  return block;
}

}  // namespace qorv::host::cli
