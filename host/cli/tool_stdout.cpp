#include "tool_stdout.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (n <= 0) {
      // A write that took nothing without an error would loop for ever: a failure too.
      m_error = n < 0 ? errno : EIO;
      return false;
    }
    at += n;
  }
  setp(m_buffer, m_buffer + sizeof m_buffer);
  return true;
}

int descriptorOf(const std::ostream& stream, int standardFd) {
  const auto* buffer = dynamic_cast<const FdOutputBuffer*>(stream.rdbuf());
  return buffer ? buffer->fd() : standardFd;
}

int writeErrorOf(const std::ostream& stream, int fallback) {
  const auto* buffer = dynamic_cast<const FdOutputBuffer*>(stream.rdbuf());
  return buffer && buffer->error() != 0 ? buffer->error() : fallback;
}

std::string writeErrorText(int error) {
  const std::string text = std::strerror(error);
  return error == ENOSPC || error == EDQUOT ? "disk full (" + text + ")" : text;
}

}  // namespace qorv::host::cli
