#include "stream_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qorv::host::cli {

StreamFile::~StreamFile() { close(); }

int StreamFile::open(const std::string& path) {
  close();
  m_error = 0;
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return m_fd < 0 ? errno : 0;
}

void StreamFile::write(const std::uint8_t* data, std::size_t size) {
  if (m_fd < 0 || m_error != 0) return;
  while (size > 0) {
    const ssize_t n = ::write(m_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_error = n < 0 ? errno : EIO;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

int StreamFile::close() {
  if (m_fd < 0) return m_error;
  if (::close(m_fd) != 0 && m_error == 0) m_error = errno;
  m_fd = -1;
  return m_error;
}

}  // namespace qorv::host::cli
