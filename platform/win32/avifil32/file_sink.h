// Positional file output behind a large buffer: appends collect in memory and go out in
// few large writes; earlier bytes (sizes, headers) are patched in place. Appends are all
// or nothing, so a chunk the disk cannot take leaves the logical file as it was, and a
// later flush retries what is still buffered.
//
// Not thread-safe: its owner serialises calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qorv::avi {

class FileSink {
 public:
  static constexpr std::size_t kBufferSize = 4u << 20;

  // Creates (emptying) `path` for writing. Null with errno set on failure, also when
  // the target cannot seek (a pipe): every later patch needs that.
  static std::unique_ptr<FileSink> create(const std::string& path);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Logical end of the file.
  std::uint64_t tell() const { return fileOffset_ + used_; }
  // Places data at the logical end: the sum of `parts`, all of it or nothing.
  bool append(const iovec* parts, int count);
  bool append(const void* data, std::size_t size) {
    iovec part{const_cast<void*>(data), size};
    return append(&part, 1);
  }
  // Overwrites bytes below the logical end.
  bool patch(std::uint64_t offset, const void* data, std::size_t size);
  // Forgets everything past `offset` (at most the logical end).
  void rewind(std::uint64_t offset);
  bool flush();
  // Has the disk set room aside for the file up to `end`, so that appends up to there
  // (the buffered ones included) cannot fail for lack of space. False, with ENOSPC as
  // error(), when the disk cannot give it; true where the file system sets nothing aside
  // (a device): there the writes themselves report a full disk.
  bool reserve(std::uint64_t end);
  // Flushes, cuts the file at the logical end (dropping bytes of refused writes) and
  // closes it. False when some data could not be written.
  bool close();
  // errno of the last failure.
  int error() const { return error_; }

 private:
  explicit FileSink(int fd);
  bool writeAt(iovec* parts, int count, std::uint64_t offset);

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t fileOffset_ = 0;  // file offset of buffer_[0]
  std::size_t used_ = 0;
  bool stalled_ = false;        // the last flush left data behind
  std::uint64_t reserved_ = 0;  // the disk holds room for the file up to here
  bool canReserve_ = true;
  int error_ = 0;
};

}  // namespace qorv::avi
