// The raw copy of a stream in a file, written from the plug-in's callback thread straight
// to its descriptor. It keeps the errno of the first write that failed, so that a full disk
// is reported as such and not only as "the write failed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qorv::host::cli {

class StreamFile {
 public:
  StreamFile() = default;
  ~StreamFile();
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // Creates `path` or empties it; the errno when it cannot, else 0.
  int open(const std::string& path);
  bool isOpen() const { return m_fd >= 0; }
  // A write failed: nothing more reaches the file.
  bool failed() const { return m_error != 0; }
  // Appends all of `data`; after a failed write nothing more is written.
  void write(const std::uint8_t* data, std::size_t size);
  // Closes the file: the errno of the first write or of the close that failed, 0 when
  // everything reached the file.
  int close();

 private:
  int m_fd = -1;
  int m_error = 0;
};

}  // namespace qorv::host::cli
