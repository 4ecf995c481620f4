// LoadLibraryExW / GetProcAddress / FreeLibrary over dlopen. A name resolves through the
// dynamic symbol table; an ordinal (MAKEINTRESOURCEA(n)) through the library's ordinal
// table, the one place each stand-in numbers its entry points.
#include <dlfcn.h>

#include <string>

#include <windows.h>

#include "qorv_win32_ext.h"
#include "utf16.h"

namespace {

HMODULE openLibrary(const std::string& path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Dependencies beside the library are found through its RPATH ($ORIGIN), which is what
  // LOAD_WITH_ALTERED_SEARCH_PATH asks for on the target.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

FARPROC procByOrdinal(void* handle, std::uintptr_t ordinal) {
  auto table = reinterpret_cast<QorvOrdinalTableFn>(::dlsym(handle, QORV_ORDINAL_TABLE_SYMBOL));
  if (!table) return nullptr;
  std::size_t count = 0;
  const QorvOrdinalExport* entries = table(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].ordinal == ordinal) return reinterpret_cast<FARPROC>(entries[i].proc);
  }
  return nullptr;
}

}  // namespace

WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR path, HANDLE /*file*/, DWORD /*flags*/) {
  return openLibrary(qorv::win32::utf16ToUtf8(path));
}

WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR path) { return openLibrary(path ? path : ""); }

WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR nameOrOrdinal) {
  if (!module || !nameOrOrdinal) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* handle = reinterpret_cast<void*>(module);
  FARPROC proc = IS_INTRESOURCE(nameOrOrdinal)
                     ? procByOrdinal(handle, reinterpret_cast<std::uintptr_t>(nameOrOrdinal))
                     : reinterpret_cast<FARPROC>(::dlsym(handle, nameOrOrdinal));
  if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return ::dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}
