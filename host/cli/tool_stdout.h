// An output stream buffer over a file descriptor: the tool's own copies of stdout and
// stderr, apart from descriptors 1 and 2, which the plug-ins write to (plugin_console.h).
#pragma once

#include <ostream>
#include <streambuf>

namespace qorv::host::cli {

// An output buffer over a file descriptor, written through at sync() and when full.
class FdOutputBuffer : public std::streambuf {
 public:
  explicit FdOutputBuffer(int fd);
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool flush();

  int m_fd;
  char m_buffer[4096];
};

}  // namespace qorv::host::cli
