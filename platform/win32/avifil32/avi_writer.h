// The RIFF AVI writer behind the AVI file services.
//
// Layout: RIFF 'AVI ' { LIST hdrl, JUNK, LIST movi, idx1 }, then, past the part limit,
// RIFF 'AVIX' { LIST movi } parts (OpenDML). The header area in front of the first movi
// is reserved when the first sample is written, with room for streams added later, and
// rewritten with the final counters when the file is finished. Every stream carries a
// super index (indx) sized for kSuperIndexEntries parts; each part ends with one standard
// index (ix##) per stream that has chunks in it. A file that stays in one part is plain
// AVI: its indx and odml places hold JUNK of the same size.
//
// Not thread-safe: the file object that owns it serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vfw.h>

#include "file_sink.h"

namespace qorv::avi {

class ByteOut;

enum class Status {
  Ok,
  BadParam,
  BadFormat,
  BadSize,
  BadFlags,
  Unsupported,
  NoRoom,       // the reserved header area cannot take it
  WriteFailed,  // the file refused data; errno in writeError()
  TooLarge,     // the super indexes are full
};

class AviWriter {
 public:
  static constexpr std::uint32_t kDefaultPartLimit = 1u << 30;
  static constexpr std::uint32_t kMinPartLimit = 64u << 10;
  static constexpr std::size_t kSuperIndexEntries = 256;
  // Chunks per part, so index memory stays bounded however small the chunks.
  static constexpr std::size_t kMaxChunksPerPart = 1u << 20;
  static constexpr std::uint32_t kMaxChunkSize = 256u << 20;
  static constexpr std::size_t kMaxFormatSize = 64u << 10;
  static constexpr std::size_t kMaxStreams = 100;  // two digits in chunk ids

  AviWriter(std::unique_ptr<FileSink> sink, std::uint32_t partLimit);

  Status addStream(const AVISTREAMINFOW& info, std::size_t* index);
  Status setFormat(std::size_t stream, const void* format, std::size_t size);
  Status write(std::size_t stream, const void* data, std::uint32_t size, std::int32_t samples,
               bool keyFrame, std::int32_t* samplesWritten);
  // Completes and closes the file. Called once; nothing is written after it.
  Status finish();

  int writeError() const { return sink_->error(); }

 private:
  struct StdIndexEntry {
    std::uint32_t offset;  // of the chunk's data, from the part's movi fourcc
    std::uint32_t size;    // bit 31 set: not a key frame
  };
  struct SuperIndexEntry {
    std::uint64_t offset;  // of the ix## chunk
    std::uint32_t size;    // of the ix## chunk with its header
    std::uint32_t duration;
  };
  struct Idx1Entry {
    std::uint32_t chunkId;
    std::uint32_t flags;
    std::uint32_t offset;  // of the chunk, from the first movi fourcc
    std::uint32_t size;
  };
  struct Stream {
    AVISTREAMINFOW info{};
    std::vector<std::uint8_t> format;
    std::string name;
    std::uint32_t chunkId = 0;  // '00dc', '01wb', ...
    std::uint64_t length = 0;   // samples written
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::uint32_t maxChunk = 0;
    std::uint32_t firstPartChunks = 0;
    std::uint64_t partStartLength = 0;
    std::vector<StdIndexEntry> partIndex;
    std::vector<SuperIndexEntry> superIndex;
  };

  Status seal();
  Status rollOver();
  Status writeHeaderArea(bool final);
  std::vector<std::uint8_t> buildHeaderArea(bool final) const;
  // The chunks of the header area, each between its start and end tag.
  void writeAvih(ByteOut& out) const;
  void writeStrl(ByteOut& out, const Stream& s, bool openDml) const;
  void writeStrh(ByteOut& out, const Stream& s) const;
  void writeStrf(ByteOut& out, const Stream& s) const;
  void writeStrn(ByteOut& out, const Stream& s) const;
  void writeSuperIndex(ByteOut& out, const Stream& s, bool openDml) const;
  void writeOdml(ByteOut& out, bool openDml) const;
  const Stream* firstVideo() const;
  // The most chunks of a video stream, in the whole file or in its first part.
  std::uint64_t videoFrames(bool firstPartOnly) const;
  std::size_t hdrlEnd() const;  // where the header area's hdrl list ends
  // What closing the file appends after its chunks, counting one more chunk of `stream`.
  std::uint64_t closingBytes(std::size_t stream) const;
  std::vector<std::uint8_t> buildStdIndexes(std::uint64_t at,
                                            std::vector<SuperIndexEntry>* entries) const;
  std::vector<std::uint8_t> buildIdx1() const;
  bool patch32(std::uint64_t offset, std::uint32_t value);

  std::unique_ptr<FileSink> sink_;
  std::uint32_t partLimit_;
  std::vector<Stream> streams_;
  bool sealed_ = false;
  bool finished_ = false;
  std::uint64_t headerEnd_ = 0;  // first movi LIST
  std::uint32_t part_ = 0;       // 0: the RIFF 'AVI ' part
  std::uint64_t riffStart_ = 0;  // current part's RIFF
  std::uint64_t moviStart_ = 0;  // current part's LIST movi
  std::size_t chunksInPart_ = 0;
  std::uint32_t firstRiffSize_ = 0;
  std::vector<Idx1Entry> idx1_;  // chunks of the first part
};

}  // namespace qorv::avi
