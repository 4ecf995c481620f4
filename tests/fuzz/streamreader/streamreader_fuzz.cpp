// libFuzzer target. Byte 0 and the low bits of byte 1 choose the block size; when the top
// bit of byte 1 is set, every header-sized run starting with the sync word gets its
// checksum fixed, so the fuzzer reaches framing beyond the checksum. The rest is the
// stream. Every frame handed out must lie inside the buffer and carry a header that
// decodes; what stays buffered after draining must be less than one largest frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorv_media/media_frame.h"
#include "stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv::media;
  if (size < 2) return 0;
  const std::size_t maxBlock = 1 + (data[0] | (std::size_t(data[1] & 0x0F) << 8));
  const bool fixChecksums = (data[1] & 0x80) != 0;
  std::vector<std::uint8_t> stream(data + 2, data + size);
  if (fixChecksums) {
    for (std::size_t i = 0; i + kMediaHeaderSize <= stream.size(); ++i) {
      if (std::memcmp(&stream[i], kMediaSync, 4) == 0)
        putLe32(&stream[i + 36], mediaHeaderChecksum(&stream[i]));
    }
  }
  // Drained after every block, the parser holds less than one largest frame, so with room
  // for a block beside that it must take every block.
  qorv::streamreader::StreamParser parser(kMediaHeaderSize + kMediaMaxPayload + 4096);
  std::size_t at = 0, round = 0;
  while (at < stream.size()) {
    std::size_t n = 1 + (round++ * 7919) % maxBlock;
    if (n > stream.size() - at) n = stream.size() - at;
    if (parser.input(stream.data() + at, n) != qorv::streamreader::InputResult::Accepted)
      std::abort();
    at += n;
    while (ParsedFrame* f = parser.next()) {
      auto decoded = decodeMediaHeader(f->payload - kMediaHeaderSize);
      if (!decoded || decoded->payloadSize != std::uint32_t(f->payloadLength)) std::abort();
      // Reading the whole payload lets the address sanitizer check its bounds.
      volatile std::uint8_t sink = 0;
      for (std::int32_t i = 0; i < f->payloadLength; ++i) sink = sink ^ f->payload[i];
    }
    if (parser.buffered() >= kMediaHeaderSize + kMediaMaxPayload) std::abort();
  }
  return 0;
}
