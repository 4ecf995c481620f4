#include "tool_stdout.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace qorv::host::cli
