// The tool's own stdout. The plug-ins print diagnostics on the process's standard output;
// so that what qorv-host prints there (a table, one JSON document) stays readable by a
// program, the tool keeps the real stdout for itself and points file descriptor 1, which
// the plug-ins write to, at stderr.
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

// Takes the real stdout for the tool and sends descriptor 1 to stderr; null when the
// descriptors cannot be rearranged (the tool then writes to std::cout as it is).
std::streambuf* takeStdout();

}  // namespace qorv::host::cli
