// libFuzzer target: arbitrary bytes through the frame decoder (split at a point taken from
// the input), every frame's payload through every record decoder, and requests and
// answers through their op's row.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qorv_media/stream_head.h"
#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"
#include "qorv_wire/ops.h"

using namespace qorv::wire;

using namespace qorv::media;

namespace {

template <class... T>
void decodeAll(std::span<const std::uint8_t> payload) {
  ((void)decode<T>(payload), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size + 1);
  FrameDecoder decoder(kMaxFrameSize);
  const std::uint8_t* parts[2] = {data + 1, data + 1 + std::min(split, size - 1)};
  const std::size_t lengths[2] = {std::min(split, size - 1), size - 1 - std::min(split, size - 1)};
  for (int i = 0; i < 2; ++i) {
    auto space = decoder.prepare(lengths[i]);
    if (lengths[i]) std::memcpy(space.data(), parts[i], lengths[i]);
    decoder.commit(lengths[i]);
    FrameView view;
    while (decoder.next(view) == DecodeStatus::frame) {
      decodeAll<Hello, HelloAck, Bye, Credentials, DeviceInfo, ChannelStream, StreamRef, PtzControl,
                PtzPreset, PtzCruise, PtzTrack, CruiseQuery, CruiseList, FindQuery, FileEntry,
                FindReply, FileName, TimeSpanQuery, PlayOpened, PlayControl, TimeValue, ConfigQuery,
                ConfigBlock, IoControl, AlarmEvent, DiscoveryProbe, DiscoveryAnswer>(view.payload);
      // A request or an answer through the records its op's row declares.
      if (const OpRow* row = findOp(view.header.op)) {
        (void)row->requestValid(view.payload);
        (void)row->responseValid(view.payload);
      }
      if (view.payload.size() >= kStreamHeadSize) (void)decodeStreamHead(view.payload.data());
    }
  }
  FrameView view;
  (void)decodeDatagram({data, size}, view);
  return 0;
}
