/*
 * Keeps the unparsed bytes of a stream between pos_ and end_ of one growable buffer and cuts
 * frames out of it. input() appends a block once makeRoom() has found space by rewinding, moving
 * or growing; next() scans from pos_ and points the single frame_ at the payload in place. Later
 * input may move or overwrite those bytes.
 */
#include "stream_parser.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qorv_media/frame_scanner.h"

namespace qorv::streamreader {

namespace {

using media::kMediaHeaderSize;
using media::kMediaMaxPayload;

constexpr std::size_t kInitialCapacity = 64 * 1024;
constexpr std::size_t kLargestFrame = kMediaHeaderSize + kMediaMaxPayload;
static_assert(STREAM_PARSER_MAX_BUFFERED >= 2 * kLargestFrame,
              "the default bound must hold a largest frame and a block beside it");

}  // namespace

// With a bound below one largest frame, input() could refuse every further block while next()
// still waited for the rest.
StreamParser::StreamParser(std::size_t maxBuffered)
    : maxBuffered_(std::max(maxBuffered, kLargestFrame)) {}

bool StreamParser::makeRoom(std::size_t length) {
  if (pos_ == end_) pos_ = end_ = 0;
  if (capacity_ - end_ >= length) return true;
  // With a capacity of 65536 and 5000 bytes kept at its end, a block of 4000 needs 9000 and only
  // causes a move; one of 35000 needs 40000, more than half, and grows the buffer to 131072.
  const std::size_t kept = end_ - pos_;
  const std::size_t need = kept + length;
  // Growing to twice what is needed keeps the moves of a partial frame to the front
  // amortised below one copy per byte, however small the blocks.
  if (need > capacity_ / 2 && capacity_ < maxBuffered_) {
    std::size_t grown = std::max({need * 2, capacity_ * 2, kInitialCapacity});
    // The cap still covers need, as input() has refused anything beyond maxBuffered_.
    grown = std::min(grown, maxBuffered_);
    auto bigger = std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[grown]);
    if (!bigger) return false;
    if (kept) std::memcpy(bigger.get(), buffer_.get() + pos_, kept);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (kept) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
  }
  pos_ = 0;
  end_ = kept;
  return true;
}

InputResult StreamParser::input(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return InputResult::Accepted;
  // Buffered data stays within the bound, so this subtraction cannot wrap, while a sum with a huge
  // length could.
  if (length > maxBuffered_ - (end_ - pos_)) return InputResult::Full;
  if (!makeRoom(length)) return InputResult::NoMemory;
  std::memcpy(buffer_.get() + end_, data, length);
  end_ += length;
  return InputResult::Accepted;
}

ParsedFrame* StreamParser::next() {
  if (end_ == pos_) return nullptr;
  const auto scan = media::scanMediaFrame({buffer_.get() + pos_, end_ - pos_});
  skipped_ += scan.skip;
  pos_ += scan.skip;
  if (!scan.header) return nullptr;
  const auto& header = *scan.header;
  const std::uint8_t* p = buffer_.get() + pos_;
  const std::size_t total = kMediaHeaderSize + header.payloadSize;
  frame_ = ParsedFrame{};
  frame_.sequence = header.sequence;
  frame_.payload = p + kMediaHeaderSize;
  frame_.frameLength = static_cast<std::uint32_t>(total);
  frame_.payloadLength = static_cast<std::int32_t>(header.payloadSize);
  frame_.kind = header.kind;
  frame_.keyFlag = header.keyFlag;
  frame_.audioType = header.audioType;
  frame_.year = header.year;
  frame_.month = header.month;
  frame_.day = header.day;
  frame_.hour = header.hour;
  frame_.minute = header.minute;
  frame_.second = header.second;
  frame_.frameRate = header.frameRate;
  frame_.width = header.width;
  frame_.height = header.height;
  frame_.audioChannels = header.audioChannels;
  frame_.audioBits = header.audioBits;
  frame_.audioRate = static_cast<std::int32_t>(header.audioRate);
  pos_ += total;
  recognised_ = true;
  return &frame_;
}

// Each next() consumes its frame and reuses frame_, so after a null result the complete frames
// passed over, audio included, are gone.
ParsedFrame* StreamParser::nextKeyFrame() {
  while (ParsedFrame* f = next()) {
    if (f->kind == STREAM_PARSER_FRAME_VIDEO && f->keyFlag == STREAM_PARSER_KEY_FRAME) return f;
  }
  return nullptr;
}

// The allocated buffer and the skipped byte count are kept.
void StreamParser::reset() {
  pos_ = end_ = 0;
  recognised_ = false;
  frame_ = ParsedFrame{};
}

}  // namespace qorv::streamreader
