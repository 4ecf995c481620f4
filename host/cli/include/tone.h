// The test tone that `talk` sends: a sine wave coded as G.711 A-law, the devices' audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv::host::cli {

// G.711 A-law code of one 16-bit linear sample.
std::uint8_t alawEncode(std::int16_t sample);
// The 16-bit linear value an A-law code stands for.
std::int16_t alawDecode(std::uint8_t code);

// Consecutive blocks of a sine tone; the phase carries over from block to block.
class ToneGenerator {
 public:
  ToneGenerator(double frequency, int sampleRate, double amplitude = 0.5);
  std::vector<std::uint8_t> nextBlock(std::size_t samples);

 private:
  double m_step;
  double m_amplitude;
  double m_phase = 0;
};

}  // namespace qorv::host::cli
