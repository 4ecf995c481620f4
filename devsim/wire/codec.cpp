#include "qorv_wire/codec.h"

#include <algorithm>
#include <cstring>

#include "qorv_wire/payload.h"

namespace qorv::wire {

bool appendFrame(std::vector<std::uint8_t>& out, const FrameHeader& header,
                 std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrameSize - kFrameHeaderSize) return false;
  const auto size = static_cast<std::uint32_t>(kFrameHeaderSize + payload.size());
  const std::size_t at = out.size();
  out.resize(at + size);
  std::uint8_t* p = out.data() + at;
  media::putLe32(p + 0, size);
  p[4] = static_cast<std::uint8_t>(header.kind);
  p[5] = header.flags;
  media::putLe16(p + 6, header.op);
  media::putLe32(p + 8, header.id);
  media::putLe32(p + 12, header.value);
  if (!payload.empty()) std::memcpy(p + kFrameHeaderSize, payload.data(), payload.size());
  return true;
}

std::string_view describe(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::frame: return "frame";
    case DecodeStatus::needMore: return "incomplete frame";
    case DecodeStatus::badSize: return "frame size below the header size";
    case DecodeStatus::oversize: return "frame larger than the limit";
    case DecodeStatus::badKind: return "unknown frame kind";
  }
  return "unknown decode status";
}

namespace {

// Checks the header at `p` (at least kFrameHeaderSize bytes) and returns the frame size.
DecodeStatus checkHeader(const std::uint8_t* p, std::uint32_t maxFrameSize, std::uint32_t& size) {
  size = media::getLe32(p);
  if (size < kFrameHeaderSize) return DecodeStatus::badSize;
  if (size > maxFrameSize) return DecodeStatus::oversize;
  if (p[4] == 0 || p[4] > kLastFrameKind) return DecodeStatus::badKind;
  return DecodeStatus::frame;
}

void readHeader(const std::uint8_t* p, std::uint32_t size, FrameView& out) {
  out.header.kind = static_cast<FrameKind>(p[4]);
  out.header.flags = p[5];
  out.header.op = media::getLe16(p + 6);
  out.header.id = media::getLe32(p + 8);
  out.header.value = media::getLe32(p + 12);
  out.payload = {p + kFrameHeaderSize, size - kFrameHeaderSize};
}

}  // namespace

DecodeStatus decodeDatagram(std::span<const std::uint8_t> bytes, FrameView& out) {
  if (bytes.size() < kFrameHeaderSize) return DecodeStatus::needMore;
  std::uint32_t size = 0;
  const DecodeStatus status = checkHeader(bytes.data(), kMaxFrameSize, size);
  if (status != DecodeStatus::frame) return status;
  // A header saying 40 is refused with 30 bytes and with 50, whereas next() waits for missing
  // bytes and keeps extra ones.
  if (size != bytes.size()) return DecodeStatus::badSize;
  readHeader(bytes.data(), size, out);
  return DecodeStatus::frame;
}

FrameDecoder::FrameDecoder(std::uint32_t maxFrameSize)
    : maxFrameSize_(std::clamp<std::uint32_t>(maxFrameSize, kFrameHeaderSize, kMaxFrameSize)) {}

// The space may be larger than asked for. Views from earlier next() calls must not be used after
// this, since their bytes may be moved, reallocated or overwritten.
std::span<std::uint8_t> FrameDecoder::prepare(std::size_t atLeast) {
  if (begin_ == end_) begin_ = end_ = 0;
  // With a buffer of 100, begin_ 60, end_ 90 and 50 wanted, only 10 are free; moving the 30 unread
  // bytes to the front frees 70, so nothing grows.
  if (buffer_.size() - end_ < atLeast) {
    // Move the unread tail to the front before growing.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < atLeast) buffer_.resize(end_ + atLeast);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameDecoder::commit(std::size_t bytes) { end_ = std::min(end_ + bytes, buffer_.size()); }

DecodeStatus FrameDecoder::next(FrameView& out) {
  // needMore stands for no failure so far. A bad header is final: later calls repeat its error,
  // even after more bytes are committed.
  if (failed_ != DecodeStatus::needMore) return failed_;
  if (end_ - begin_ < kFrameHeaderSize) return DecodeStatus::needMore;
  const std::uint8_t* p = buffer_.data() + begin_;
  std::uint32_t size = 0;
  const DecodeStatus status = checkHeader(p, maxFrameSize_, size);
  if (status != DecodeStatus::frame) {
    failed_ = status;
    return status;
  }
  // Nothing is consumed yet, so the header is checked again on the next call.
  if (end_ - begin_ < size) return DecodeStatus::needMore;
  readHeader(p, size, out);
  begin_ += size;
  return DecodeStatus::frame;
}

}  // namespace qorv::wire
