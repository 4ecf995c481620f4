// An output stream buffer over a file descriptor: the tool's own copies of stdout and
// stderr, apart from descriptors 1 and 2, which the plug-ins write to (plugin_console.h).
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace qorv::host::cli {

// An output buffer over a file descriptor, written through at sync() and when full.
class FdOutputBuffer : public std::streambuf {
 public:
  explicit FdOutputBuffer(int fd);
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  int fd() const { return m_fd; }
  // The errno of the write that failed last (EPIPE: the reader closed a pipe); 0 while
  // every write went through. Read it from the thread that wrote, or under the writers' lock.
  int error() const { return m_error; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool flush();

  int m_fd;
  int m_error = 0;
  char m_buffer[4096];
};

// Where the writes of `stream` go: its descriptor (the tool's stdout when it is not an
// FdOutputBuffer's), and the errno of its last failed write (`fallback`, the errno the
// writer saw, when the buffer keeps none).
int descriptorOf(const std::ostream& stream, int standardFd);
int writeErrorOf(const std::ostream& stream, int fallback);

// Why a write failed, as the tool says it: "disk full (No space left on device)" for a
// full disk or quota, the system's text otherwise.
std::string writeErrorText(int error);

}  // namespace qorv::host::cli
