// libFuzzer target. Byte 0 and the low bits of byte 1 choose the block size; when the top
// bit of byte 1 is set, every header-sized run starting with a sync word (a frame's or a
// stream head's) gets its checksum fixed, so the fuzzer reaches framing beyond the
// checksum. The rest is the stream, arriving a millisecond per block apart. Every unit
// must carry a header's whole payload, times must not go back per kind, and every byte
// fed must be a unit, a header, a stream head, garbage or still pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorv_media/frame_assembler.h"
#include "qorv_media/stream_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv::media;
  if (size < 2) return 0;
  const std::size_t maxBlock = 1 + (data[0] | (std::size_t(data[1] & 0x0F) << 8));
  const bool fixChecksums = (data[1] & 0x80) != 0;
  std::vector<std::uint8_t> stream(data + 2, data + size);
  if (fixChecksums) {
    for (std::size_t i = 0; i + kMediaHeaderSize <= stream.size(); ++i) {
      if (std::memcmp(&stream[i], kMediaSync, 4) == 0 ||
          std::memcmp(&stream[i], kStreamHeadSync, 4) == 0)
        putLe32(&stream[i + 36], mediaHeaderChecksum(&stream[i]));
    }
  }
  FrameAssembler reader;
  auto at = ArrivalClock::time_point{};
  std::uint64_t framed = 0;
  std::int64_t lastPts[2] = {-1, -1};
  std::size_t pos = 0, round = 0;
  while (pos < stream.size()) {
    std::size_t n = 1 + (round++ * 7919) % maxBlock;
    if (n > stream.size() - pos) n = stream.size() - pos;
    at += std::chrono::milliseconds(1);
    reader.feed(std::span(stream).subspan(pos, n), at);
    pos += n;
    while (auto unit = reader.next()) {
      framed += kMediaHeaderSize + unit->payload.size();
      if (unit->payload.size() > kMediaMaxPayload) std::abort();
      const int kind = unit->kind == UnitKind::video ? 0 : 1;
      if (unit->pts < lastPts[kind] || unit->duration < 0) std::abort();
      lastPts[kind] = unit->pts;
    }
  }
  const ReaderCounters c = reader.counters();
  if (c.bytes != stream.size()) std::abort();
  // Units of other kinds are dropped whole; their bytes are the rest of the account.
  const std::uint64_t accounted =
      framed + c.garbageBytes + c.streamHeads * kStreamHeadSize + reader.pending();
  if (accounted > c.bytes) std::abort();
  if (c.otherUnits == 0 && accounted != c.bytes) std::abort();
  return 0;
}
