#include "tool_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qorv::host::cli {

FdOutputBuffer::FdOutputBuffer(int fd) : m_fd(fd) { setp(m_buffer, m_buffer + sizeof m_buffer); }

FdOutputBuffer::~FdOutputBuffer() { flush(); }

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutputBuffer::sync() { return flush() ? 0 : -1; }

bool FdOutputBuffer::flush() {
  const char* at = pbase();
  while (at < pptr()) {
    const ssize_t n = ::write(m_fd, at, static_cast<std::size_t>(pptr() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
  }
  setp(m_buffer, m_buffer + sizeof m_buffer);
  return true;
}

std::streambuf* takeStdout() {
  std::fflush(stdout);
  const int tool = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (tool < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(tool);
    return nullptr;
  }
  static FdOutputBuffer buffer(tool);  // lives to the end of the program, flushed there
  return &buffer;
}

}  // namespace qorv::host::cli
