// 64-bit file offsets on 32-bit targets too: AVI files grow past 2 GiB.
#define _FILE_OFFSET_BITS 64

#include "file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace qorv::avi {

std::unique_ptr<FileSink> FileSink::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // The single check of seekability: headers and sizes are patched in place later.
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  auto buffer = std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kBufferSize]);
  if (!buffer) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  std::unique_ptr<FileSink> sink(new FileSink(fd));
  sink->buffer_ = std::move(buffer);
  return sink;
}

FileSink::FileSink(int fd) : fd_(fd) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes every part at `offset`, going on after short writes. `parts` is consumed.
bool FileSink::writeAt(iovec* parts, int count, std::uint64_t offset) {
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    ssize_t n = ::pwritev(fd_, parts, std::min(count, IOV_MAX), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = ENOSPC;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool FileSink::flush() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n =
        ::pwrite(fd_, buffer_.get() + done, used_ - done, static_cast<off_t>(fileOffset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // What went out leaves the buffer; the rest stays for the next try.
  if (done && done < used_) std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
  used_ -= done;
  fileOffset_ += done;
  stalled_ = used_ != 0;
  return !stalled_;
}

bool FileSink::reserve(std::uint64_t end) {
  if (!canReserve_ || end <= reserved_) return true;
  // Room is asked for a step ahead, so that a file growing chunk by chunk asks seldom;
  // a disk that cannot give that much is asked for exactly what is needed.
  constexpr std::uint64_t kStep = 1u << 20;
  const std::uint64_t ahead = (end + kStep - 1) / kStep * kStep;
  for (const std::uint64_t target : {ahead, end}) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                    static_cast<off_t>(target - reserved_)) == 0) {
      reserved_ = target;
      return true;
    }
    if (errno != ENOSPC && errno != EDQUOT && errno != EINTR) {
      canReserve_ = false;  // nothing to set aside on this file system
      return true;
    }
  }
  error_ = ENOSPC;
  return false;
}

bool FileSink::append(const iovec* parts, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  // Once the file refused data, nothing more is taken until what waits has gone out.
  if ((stalled_ || used_ + total > kBufferSize) && !flush()) return false;
  if (total <= kBufferSize - used_) {
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len) std::memcpy(buffer_.get() + used_, parts[i].iov_base, parts[i].iov_len);
      used_ += parts[i].iov_len;
    }
    return true;
  }
  // Larger than the buffer (which is empty now): straight to the file. On failure the
  // logical end stays, so the bytes that did reach the file are overwritten later.
  std::vector<iovec> copy(parts, parts + count);
  if (!writeAt(copy.data(), count, fileOffset_)) return false;
  fileOffset_ += total;
  return true;
}

bool FileSink::patch(std::uint64_t offset, const void* data, std::size_t size) {
  if (offset + size > tell()) {
    error_ = EINVAL;
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (offset + size > fileOffset_) {  // the part still in the buffer
    std::uint64_t from = std::max(offset, fileOffset_);
    std::memcpy(buffer_.get() + (from - fileOffset_), bytes + (from - offset),
                static_cast<std::size_t>(offset + size - from));
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, from - offset));
  }
  if (size == 0) return true;
  iovec part{const_cast<std::uint8_t*>(bytes), size};
  return writeAt(&part, 1, offset);
}

void FileSink::rewind(std::uint64_t offset) {
  if (offset >= fileOffset_) {
    used_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset - fileOffset_, used_));
  } else {
    fileOffset_ = offset;
    used_ = 0;
  }
}

bool FileSink::close() {
  if (fd_ < 0) return false;
  bool ok = flush();
  // Only a regular file has a size to cut (a device has none).
  struct stat st {};
  if (ok && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
      ::ftruncate(fd_, static_cast<off_t>(tell())) != 0) {
    error_ = errno;
    ok = false;
  }
  if (::close(fd_) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  fd_ = -1;
  return ok;
}

}  // namespace qorv::avi
