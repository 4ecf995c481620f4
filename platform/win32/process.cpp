// Sleep and the current directory.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <windows.h>

#include "utf16.h"

namespace {
// Sleep and the current-directory calls, built on the C++ library and POSIX. When getcwd or chdir
// fails, its errno becomes the last error and the caller gets 0 or FALSE.
DWORD errorFromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
  }
}
}  // namespace

WINBASEAPI void WINAPI Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

WINBASEAPI DWORD WINAPI GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
  std::string cwd(4096, '\0');
  while (!::getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) {
      SetLastError(errorFromErrno(errno));
      return 0;
    }
    // ERANGE only means the path did not fit, so the buffer doubles, 4096 to 8192 and on, and
    // getcwd runs again.
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  // Too small a buffer stays untouched and the result counts the terminator: /tmp gives 5 here but
  // 4 on success.
  if (!buffer || bufferLength < cwd.size() + 1) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
}

WINBASEAPI BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::chdir(qorv::win32::utf16ToUtf8(path).c_str()) != 0) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
