// Frames of the devices' stream container as the suites build them: a frame header with
// its payload size filled in, then the payload. The header's other fields are the test's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qorv_media/media_frame.h"

namespace qorv::test {

inline void appendMediaFrame(std::vector<std::uint8_t>& out, media::MediaFrameHeader header,
                             std::span<const std::uint8_t> payload) {
  header.payloadSize = static_cast<std::uint32_t>(payload.size());
  const std::size_t at = out.size();
  out.resize(at + media::kMediaHeaderSize + payload.size());
  media::encodeMediaHeader(header, out.data() + at);
  std::copy(payload.begin(), payload.end(),
            out.begin() + static_cast<std::ptrdiff_t>(at + media::kMediaHeaderSize));
}

// A payload of `size` bytes, each `fill`.
inline void appendMediaFrame(std::vector<std::uint8_t>& out, const media::MediaFrameHeader& header,
                             std::size_t size, std::uint8_t fill) {
  appendMediaFrame(out, header, std::vector<std::uint8_t>(size, fill));
}

inline std::vector<std::uint8_t> mediaFrame(const media::MediaFrameHeader& header,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  appendMediaFrame(out, header, payload);
  return out;
}

}  // namespace qorv::test
