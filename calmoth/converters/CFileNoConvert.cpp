#include "CFileNoConvert.h"

#include <cerrno>

#include <windows.h>

namespace {

constexpr int kDiskFull = -2;
constexpr int kRefused = -1;

// The system's word for a full disk after a failed write: ERROR_DISK_FULL where the file
// services set the last error, ENOSPC where they set errno.
bool lastErrorIsDiskFull() { return errno == ENOSPC || GetLastError() == ERROR_DISK_FULL; }

// Both error sources are reset before a write, because lastErrorIsDiskFull would otherwise see a
// stale value from an earlier failure.
void clearLastError() {
  errno = 0;
  SetLastError(ERROR_SUCCESS);
}

}  // namespace

CFileNoConvert::CFileNoConvert() = default;

CFileNoConvert::~CFileNoConvert() { Close(); }

int CFileNoConvert::Open(const char* path, bool /*createParser: not used*/) {
  if (m_file.isOpen()) {
    flushBuffer();
    m_file.close();
  }
  m_buffer.clear();
  if (!path) return kRefused;
  m_file.setFileName(QFile::decodeName(path));
  if (!m_file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
    return kRefused;
  m_buffer.reserve(kBuffer);
  m_state = kOpen;
  return 0;
}

int CFileNoConvert::Close() {
  m_state = kClosed;
  if (m_file.isOpen()) {
    flushBuffer();
    m_file.close();
  }
  m_buffer = QByteArray();
  return 0;
}

bool CFileNoConvert::flushBuffer() {
  if (m_buffer.isEmpty()) return true;
  clearLastError();
  const qint64 n = m_file.write(m_buffer.constData(), m_buffer.size());
  // A short write counts as failure only when the disk is full; other write errors are not
  // reported.
  const bool ok = n == m_buffer.size() || !lastErrorIsDiskFull();
  m_buffer.clear();
  return ok;
}

bool CFileNoConvert::write(const void* data, qint64 length, qint64* written) {
  *written = 0;
  if (length <= 0 || !data) return true;
  bool room = true;
  // Flushing before the append or direct write keeps the bytes in file order. With 1048000 bytes
  // held, 576 more fill the buffer exactly and 577 cause a flush.
  if (m_buffer.size() + length > kBuffer) room = flushBuffer();
  if (length > kBuffer) {
    // Larger than the whole buffer: straight to the system.
    clearLastError();
    const qint64 n = m_file.write(static_cast<const char*>(data), length);
    *written = n > 0 ? n : 0;
    return (n == length || !lastErrorIsDiskFull()) && room;
  }
  m_buffer.append(static_cast<const char*>(data), length);
  *written = length;
  return room;
}

bool CFileNoConvert::countWrite() {
  ++m_writeCount;
  // Counts calls, not bytes: a header and its payload together are one, and calls 40, 80 and so on
  // flush.
  if (m_writeCount % kFlushEvery != 0) return true;
  return flushBuffer();
}

int CFileNoConvert::WriteFrame(const std::uint8_t* header, int headerLength, int /*width*/,
                               int /*height*/, int /*frameRate*/, const ParsedFrame* frame) {
  if (m_state != kOpen || !m_file.isOpen() || !frame) return kRefused;
  qint64 written = 0;
  bool room = write(header, header ? headerLength : 0, &written);
  // The call stands left of && so that the payload is still written after the header met a full
  // disk; countWrite below is placed the same way.
  room = write(frame->payload, frame->payload ? frame->payloadLength : 0, &written) && room;
  room = countWrite() && room;
  return room ? 0 : kDiskFull;
}

int CFileNoConvert::WriteStream(const std::uint8_t* data, int length, std::int32_t* taken) {
  if (taken) *taken = 0;
  if (m_state != kOpen || !m_file.isOpen()) return kRefused;
  qint64 written = 0;
  bool room = write(data, length, &written);
  room = countWrite() && room;
  const int result = room ? 0 : kDiskFull;
  if (taken && result == 0) *taken = static_cast<std::int32_t>(written);
  return result;
}
