// The wire between the SDK stand-ins and the simulated devices: length-prefixed binary
// frames over TCP (and single frames in UDP datagrams for discovery).
//
// Frame layout, all integers little-endian:
//   0  u32 size    whole frame in bytes, these 4 included; kFrameHeaderSize..kMaxFrameSize
//   4  u8  kind    FrameKind
//   5  u8  flags   FrameFlag bits
//   6  u16 op      Op of a request or response, 0 otherwise
//   8  u32 id      request id (request, response), stream id (stream frames), else 0
//   12 u32 value   status (response), block number (stream data), position (progress),
//                  reason (stream end), else 0
//   16 payload     size - 16 bytes
//
// A frame that breaks these rules is a protocol error: the reader reports it and the
// connection is closed. Nothing in here throws or allocates without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qorv::wire {

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::uint32_t kHelloMagic = 0x52495751;  // "QWIR"
inline constexpr std::size_t kFrameHeaderSize = 16;
// Hard limit for one frame, header included. Larger frames close the connection.
inline constexpr std::uint32_t kMaxFrameSize = 1u << 20;
// Devices cut streams into blocks of at most this many bytes.
inline constexpr std::uint32_t kMaxStreamBlock = 16384;

enum class FrameKind : std::uint8_t {
  hello = 1,             // client -> device: Hello
  helloAck = 2,          // device -> client: HelloAck
  request = 3,           // client -> device: op, id, payload
  response = 4,          // device -> client: op, id, value = status, payload
  streamData = 5,        // either way: id = stream, value = block number, payload = bytes
  streamEnd = 6,         // device -> client: id = stream, value = StreamEndReason
  alarm = 7,             // device -> client: AlarmEvent
  progress = 8,          // device -> client: id = stream, value = position (int32)
  bye = 9,               // either way, before a deliberate close: Bye
  discoveryProbe = 10,   // UDP, client -> simulator: DiscoveryProbe
  discoveryAnswer = 11,  // UDP, simulator -> client: DiscoveryAnswer
};
inline constexpr std::uint8_t kLastFrameKind = 11;

enum FrameFlag : std::uint8_t {
  kFlagStreamHead = 0x01,  // streamData: this block is the stream head (StreamHead record)
};

enum class StreamEndReason : std::uint32_t {
  finished = 0,  // the recording or transfer is complete
  closed = 1,    // the device ended the stream (error, shutdown)
};

struct FrameHeader {
  FrameKind kind = FrameKind::request;
  std::uint8_t flags = 0;
  std::uint16_t op = 0;
  std::uint32_t id = 0;
  std::uint32_t value = 0;
};

// A decoded frame; the payload points into the decoder's buffer and is valid until
// the decoder is used again.
struct FrameView {
  FrameHeader header;
  std::span<const std::uint8_t> payload;
};

// Appends one encoded frame to `out`. The caller keeps payloads below the limit;
// an oversize payload is a programming error and is refused (returns false).
bool appendFrame(std::vector<std::uint8_t>& out, const FrameHeader& header,
                 std::span<const std::uint8_t> payload);

enum class DecodeStatus {
  frame,     // one frame decoded
  needMore,  // no whole frame buffered yet
  badSize,   // size field below the header size
  oversize,  // size field above the decoder's limit
  badKind,   // unknown frame kind
};
std::string_view describe(DecodeStatus status);

// Parses a single frame that must fill `bytes` exactly (a UDP datagram).
DecodeStatus decodeDatagram(std::span<const std::uint8_t> bytes, FrameView& out);

// Incremental decoder for a byte stream: read into prepare(), commit() what arrived,
// then take frames with next() until it says needMore. After an error it stays failed.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t maxFrameSize = kMaxFrameSize);

  std::span<std::uint8_t> prepare(std::size_t atLeast = 16384);
  void commit(std::size_t bytes);
  DecodeStatus next(FrameView& out);
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::uint32_t maxFrameSize_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last committed byte
  DecodeStatus failed_ = DecodeStatus::needMore;
};

}  // namespace qorv::wire
