// The AVI file services over AviWriter: handles, reference counts, HRESULTs and the
// thread's last error. No exception leaves these functions.
#include <vfw.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "../utf16.h"
#include "avi_writer.h"

using qorv::avi::AviWriter;
using qorv::avi::FileSink;
using qorv::avi::Status;

// Hands out file and stream handles that front one AviWriter per file, and turns its statuses into
// HRESULTs and Win32 error codes. AVIFileOpenW builds the writer over a FileSink; streams added
// later pass their format and chunks to it by index. Calls on a handle check its magic before
// taking the file's mutex, which covers the streams too. A stream with references left holds one
// on its file, so whichever release drops the last one finishes the writer and frees the file with
// its stream handles.
struct QorvAviStream;

struct QorvAviFile {
  // Differs from the stream's magic in the top byte (0x46 against 0x53), so a stream handle passed
  // as a file fails valid().
  static constexpr std::uint32_t kMagic = 0x46495641;  // "AVIF"
  std::uint32_t magic = kMagic;
  std::mutex mutex;  // guards everything below, and the refs of the file's streams
  ULONG refs = 1;    // the opener's, one per live stream handle, AddRef's
  std::unique_ptr<AviWriter> writer;
  std::vector<std::unique_ptr<QorvAviStream>> streams;  // live as long as the file
};

struct QorvAviStream {
  static constexpr std::uint32_t kMagic = 0x53495641;  // "AVIS"
  std::uint32_t magic = kMagic;
  // Not owning: the file owns this object through its streams vector.
  QorvAviFile* file = nullptr;
  // The number addStream gave out; setFormat and write find the stream by it.
  std::size_t index = 0;
  ULONG refs = 1;  // 0: released; the handle stays until its file goes
};

namespace {

// Win32 error codes beyond those of windows.h that writing a file can meet.
constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorWriteProtect = 19;
constexpr DWORD kErrorWriteFault = 29;
constexpr DWORD kErrorFilenameTooLong = 206;
constexpr DWORD kErrorFileTooLarge = 223;

struct ErrnoToWin32 {
  int error;
  DWORD win32;
};
constexpr ErrnoToWin32 kErrnoTable[] = {
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, kErrorFileTooLarge},
    {ENOENT, ERROR_PATH_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EROFS, kErrorWriteProtect},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {ESPIPE, ERROR_INVALID_HANDLE},
};

DWORD win32FromErrno(int e) {
  for (const ErrnoToWin32& row : kErrnoTable)
    if (row.error == e) return row.win32;
  // An errno without a row, such as EIO, is reported as a general write fault.
  return kErrorWriteFault;
}

struct StatusToHresult {
  Status status;
  HRESULT hr;
};
// WriteFailed and TooLarge share one HRESULT; only the last error set in toHresult tells them
// apart.
constexpr StatusToHresult kStatusTable[] = {
    {Status::Ok, AVIERR_OK},
    {Status::BadParam, AVIERR_BADPARAM},
    {Status::BadFormat, AVIERR_BADFORMAT},
    {Status::BadSize, AVIERR_BADSIZE},
    {Status::BadFlags, AVIERR_BADFLAGS},
    {Status::Unsupported, AVIERR_UNSUPPORTED},
    {Status::NoRoom, AVIERR_BUFFERTOOSMALL},
    {Status::WriteFailed, AVIERR_FILEWRITE},
    {Status::TooLarge, AVIERR_FILEWRITE},
};

// The boundary's code for a writer status; a write failure also sets the last error.
HRESULT toHresult(Status status, const AviWriter& writer) {
  if (status == Status::WriteFailed) SetLastError(win32FromErrno(writer.writeError()));
  if (status == Status::TooLarge) SetLastError(kErrorFileTooLarge);
  for (const StatusToHresult& row : kStatusTable)
    if (row.status == status) return row.hr;
  return AVIERR_INTERNAL;
}

std::atomic<int> g_initCount{0};
// Atomic because it is set and read without a lock. AVIFileOpenW reads it once per file, so a
// change leaves open files alone.
std::atomic<std::uint32_t> g_partLimit{AviWriter::kDefaultPartLimit};

bool valid(const QorvAviFile* f) { return f && f->magic == QorvAviFile::kMagic; }
bool valid(const QorvAviStream* s) {
  return s && s->magic == QorvAviStream::kMagic && valid(s->file);
}

// Drops one reference of a locked file; the last one completes and frees it.
ULONG releaseFileLocked(QorvAviFile* file, std::unique_lock<std::mutex>& lock) {
  // The caller's lock must hold file->mutex. With the opener's reference and two live streams the
  // count is 3, so the opener's release returns 2 and the file stays open for the streams.
  ULONG left = --file->refs;
  if (left) return left;
  Status st = file->writer->finish();
  // Called only for the last error it sets: a release returns a count and has no HRESULT to carry
  // a failed finish.
  if (st != Status::Ok) toHresult(st, *file->writer);
  file->magic = 0;
  // The mutex is a member of the file, so it must be unlocked before the delete. The caller's
  // unique_lock then owns nothing and its destructor leaves the freed mutex alone.
  lock.unlock();
  delete file;
  return 0;
}

// Locks and unique_ptrs inside the body are unwound before the catch picks a code, so the file's
// mutex is free again on return.
template <class F>
HRESULT guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  } catch (...) {
    return AVIERR_INTERNAL;
  }
}

}  // namespace

WINBASEAPI void WINAPI AVIFileInit(void) { ++g_initCount; }

WINBASEAPI void WINAPI AVIFileExit(void) {
  int n = g_initCount.load();
  // A failed exchange reloads n, so the loop retries with the current count. It stops at 0, so a
  // surplus exit never makes the count negative.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
}

WINBASEAPI void WINAPI QorvAvi_SetRiffPartLimit(DWORD bytes) {
  g_partLimit = bytes == 0 ? AviWriter::kDefaultPartLimit
                           : std::max<std::uint32_t>(bytes, AviWriter::kMinPartLimit);
}

WINBASEAPI HRESULT WINAPI AVIFileOpenW(PAVIFILE* file, LPCWSTR path, UINT mode, LPCLSID handler) {
  if (!file) return AVIERR_BADPARAM;
  *file = nullptr;
  if (!path || !*path) return AVIERR_BADPARAM;
  if (handler) return AVIERR_UNSUPPORTED;
  // OF_CREATE alone (0x1000) is refused, 0x1001 or 0x1002 passes. Sharing bits are accepted and
  // ignored.
  if (!(mode & OF_CREATE) || !(mode & (OF_WRITE | OF_READWRITE))) return AVIERR_UNSUPPORTED;
  return guarded([&]() -> HRESULT {
    std::unique_ptr<FileSink> sink = FileSink::create(qorv::win32::utf16ToUtf8(path));
    if (!sink) {
      // FileSink::create leaves its reason in errno, which must be read before another call can
      // change it.
      SetLastError(win32FromErrno(errno));
      return AVIERR_FILEOPEN;
    }
    // The target has already been created or emptied here; if an allocation throws, *file stays
    // null and the sink closes its descriptor.
    auto object = std::make_unique<QorvAviFile>();
    object->writer = std::make_unique<AviWriter>(std::move(sink), g_partLimit.load());
    *file = object.release();
    return AVIERR_OK;
  });
}

WINBASEAPI HRESULT WINAPI AVIFileCreateStreamW(PAVIFILE file, PAVISTREAM* stream,
                                               AVISTREAMINFOW* info) {
  if (!stream) return AVIERR_BADPARAM;
  *stream = nullptr;
  if (!valid(file)) return AVIERR_BADHANDLE;
  if (!info) return AVIERR_BADPARAM;
  return guarded([&]() -> HRESULT {
    std::lock_guard lock(file->mutex);
    // The handle and the vector's room are obtained before addStream, so the push_back below
    // cannot throw. Otherwise the writer could keep a stream that has no handle.
    auto handle = std::make_unique<QorvAviStream>();
    file->streams.reserve(file->streams.size() + 1);
    std::size_t index = 0;
    Status st = file->writer->addStream(*info, &index);
    if (st != Status::Ok) return toHresult(st, *file->writer);
    handle->file = file;
    handle->index = index;
    // Given back by AVIStreamRelease when the stream's own count reaches 0.
    ++file->refs;
    *stream = handle.get();
    file->streams.push_back(std::move(handle));
    return AVIERR_OK;
  });
}

WINBASEAPI HRESULT WINAPI AVIStreamSetFormat(PAVISTREAM stream, LONG position, LPVOID format,
                                             LONG formatSize) {
  if (!valid(stream)) return AVIERR_BADHANDLE;
  if (!format || formatSize <= 0) return AVIERR_BADPARAM;
  if (position != 0) return AVIERR_UNSUPPORTED;
  return guarded([&]() -> HRESULT {
    std::lock_guard lock(stream->file->mutex);
    // A released handle still passes valid() while its file lives, so the count decides, and it
    // may only be read under the lock.
    if (!stream->refs) return AVIERR_BADHANDLE;
    AviWriter& writer = *stream->file->writer;
    return toHresult(writer.setFormat(stream->index, format, static_cast<std::size_t>(formatSize)),
                     writer);
  });
}

WINBASEAPI HRESULT WINAPI AVIStreamWrite(PAVISTREAM stream, LONG /*start*/, LONG samples,
                                         LPVOID buffer, LONG size, DWORD flags,
                                         LONG* samplesWritten, LONG* bytesWritten) {
  // Cleared before the checks, so a refused write reports 0 samples and 0 bytes.
  if (samplesWritten) *samplesWritten = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (!valid(stream)) return AVIERR_BADHANDLE;
  // An empty chunk may come with a null buffer. A negative size must stop here, since the cast
  // below would turn -1 into 4294967295.
  if (size < 0 || (size > 0 && !buffer)) return AVIERR_BADPARAM;
  if (flags & ~static_cast<DWORD>(AVIIF_KEYFRAME)) return AVIERR_BADFLAGS;
  return guarded([&]() -> HRESULT {
    std::lock_guard lock(stream->file->mutex);
    if (!stream->refs) return AVIERR_BADHANDLE;
    AviWriter& writer = *stream->file->writer;
    std::int32_t written = 0;
    Status st = writer.write(stream->index, buffer, static_cast<std::uint32_t>(size), samples,
                             (flags & AVIIF_KEYFRAME) != 0, &written);
    if (st != Status::Ok) return toHresult(st, writer);
    if (samplesWritten) *samplesWritten = written;
    if (bytesWritten) *bytesWritten = size;
    return AVIERR_OK;
  });
}

WINBASEAPI ULONG WINAPI AVIStreamAddRef(PAVISTREAM stream) {
  if (!valid(stream)) return 0;
  std::lock_guard lock(stream->file->mutex);
  // A count of 0 is final: a released stream has given up its hold on the file and is not revived.
  return stream->refs ? ++stream->refs : 0;
}

WINBASEAPI ULONG WINAPI AVIStreamRelease(PAVISTREAM stream) {
  if (!valid(stream)) return 0;
  // Copied first because the last release frees the stream along with its file; after
  // releaseFileLocked, stream must not be touched.
  QorvAviFile* file = stream->file;
  std::unique_lock lock(file->mutex);
  if (!stream->refs) return 0;
  ULONG left = --stream->refs;
  if (left) return left;
  releaseFileLocked(file, lock);  // the stream's hold on its file
  return 0;
}

WINBASEAPI ULONG WINAPI AVIFileAddRef(PAVIFILE file) {
  if (!valid(file)) return 0;
  std::lock_guard lock(file->mutex);
  return ++file->refs;
}

WINBASEAPI ULONG WINAPI AVIFileRelease(PAVIFILE file) {
  if (!valid(file)) return 0;
  std::unique_lock lock(file->mutex);
  return releaseFileLocked(file, lock);
}
