// The raw stream file: every frame written unchanged behind its small header, no file
// header. Writes collect in the converter's own buffer, which goes to the system in one
// write every 40 writes (or sooner when it would overflow).
#pragma once

#include <QFile>

#include "CDecodeConvert.h"

class CFileNoConvert final : public CDecodeConvert {
 public:
  CFileNoConvert();
  ~CFileNoConvert() override;
  CFileNoConvert(const CFileNoConvert&) = delete;
  CFileNoConvert& operator=(const CFileNoConvert&) = delete;

  // Creates or empties `path`; no folder is created. -1 when the file cannot be opened.
  int Open(const char* path, bool createParser) override;
  int Close() override;
  int WriteFrame(const std::uint8_t* header, int headerLength, int width, int height, int frameRate,
                 const ParsedFrame* frame) override;
  int WriteStream(const std::uint8_t* data, int length, std::int32_t* taken) override;

  static constexpr int kFlushEvery = 40;
  static constexpr qint64 kBuffer = 1 << 20;

 private:
  enum State : std::int32_t { kNotOpened = 0, kOpen = 1, kClosed = 2 };

  // Writes `length` bytes (buffered); false when the disk is full.
  bool write(const void* data, qint64 length, qint64* written);
  // Counts a write and flushes every kFlushEvery; false when the flush met a full disk.
  bool countWrite();
  // Hands the buffered bytes to the system; false when the disk is full (they are lost).
  bool flushBuffer();

  QFile m_file;  // unbuffered: m_buffer is the only buffer
  QByteArray m_buffer;
  std::int32_t m_state = kNotOpened;
  std::int32_t m_writeCount = 0;  // writes since construction
};
