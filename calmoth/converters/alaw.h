// G.711 A-law to 16-bit linear PCM.
#pragma once

#include <cstdint>

// The ITU-T G.711 A-law expansion table: code -> linear sample.
extern const std::int16_t kALawToLinear[256];

// output[i] = expansion of input[i] for i below n; *outputBytes = 2 * n. Returns 1.
int DecodeALaw(const std::uint8_t* input, std::int16_t* output, int n, std::int32_t* outputBytes);
