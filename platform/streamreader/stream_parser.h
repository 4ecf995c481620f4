// The parser behind the StreamReaderModule exports: one contiguous buffer that blocks are
// appended to and frames are taken from in place, so a payload is copied exactly once
// (into the buffer) and handed out as a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "StreamReaderModule.h"

namespace qorv::streamreader {

enum class InputResult { Accepted, Full, NoMemory };

class StreamParser {
 public:
  StreamParser() : StreamParser(STREAM_PARSER_MAX_BUFFERED) {}
  // `maxBuffered` bounds the buffer; it is raised to hold at least one largest frame.
  explicit StreamParser(std::size_t maxBuffered);

  // Copies the block behind the data still buffered. Invalidates the last frame.
  InputResult input(const std::uint8_t* data, std::size_t length);
  // The next complete frame or null; valid until the next call on this parser.
  ParsedFrame* next();
  ParsedFrame* nextKeyFrame();
  void reset();

  bool recognised() const { return recognised_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t buffered() const { return end_ - pos_; }
  // Bytes dropped while looking for a frame header (garbage, bad headers).
  std::uint64_t skippedBytes() const { return skipped_; }

 private:
  bool makeRoom(std::size_t length);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t maxBuffered_;
  std::size_t pos_ = 0;  // first byte not yet parsed
  std::size_t end_ = 0;  // one past the last byte buffered
  bool recognised_ = false;
  std::uint64_t skipped_ = 0;
  ParsedFrame frame_{};
};

}  // namespace qorv::streamreader
