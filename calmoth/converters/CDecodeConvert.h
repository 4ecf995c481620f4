// A download-file converter: takes a played-back recording frame by frame and writes it
// to a local file. Results are 0 on success; WriteFrame and WriteStream answer -1 when
// refused (not open) and -2 when the disk is full.
//
// Threads: WriteFrame and WriteStream are called only under the adapter's stream mutex,
// one block at a time; Open and Close on the host's thread that starts and stops the
// download.
#pragma once

#include <cstdint>

#include "StreamReaderModule.h"

class CDecodeConvert {
 public:
  // Opens `path`; `createParser` asks for a parser of the converter's own (WriteStream).
  virtual int Open(const char* path, bool createParser) = 0;
  virtual int Close() = 0;
  // Stores one parsed frame behind `header` (as the converter sees fit).
  virtual int WriteFrame(const std::uint8_t* header, int headerLength, int width, int height,
                         int frameRate, const ParsedFrame* frame) = 0;
  // Parses raw stream data itself and stores its frames; `taken` receives the bytes used.
  virtual int WriteStream(const std::uint8_t* data, int length, std::int32_t* taken) = 0;
  virtual ~CDecodeConvert() = default;
};
