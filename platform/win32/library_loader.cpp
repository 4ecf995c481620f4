// LoadLibraryExW / GetProcAddress / FreeLibrary over dlopen. A name resolves through the
// dynamic symbol table; an ordinal (MAKEINTRESOURCEA(n)) through the library's ordinal
// table, the one place each stand-in numbers its entry points.
//
// LOAD_WITH_ALTERED_SEARCH_PATH: the libraries a library needs are looked for first in
// that library's own folder (and theirs in the same folder), then where the system
// looks. Without it only the system's search applies.
#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include "qorv_win32_ext.h"
#include "utf16.h"

namespace {

// The names a library file needs (its DT_NEEDED entries); empty when it cannot be read
// as a library of this machine's class.
std::vector<std::string> neededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> names;
  const auto fits = [&](std::size_t offset, std::size_t size) {
    return offset <= file.size() && size <= file.size() - offset;
  };
  if (!fits(0, sizeof(ElfW(Ehdr)))) return names;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
  if (std::string(reinterpret_cast<const char*>(header->e_ident), SELFMAG) != ELFMAG ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      !fits(header->e_phoff, std::size_t(header->e_phnum) * sizeof(ElfW(Phdr))))
    return names;
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(file.data() + header->e_phoff);
  // File offset of a virtual address, through the segment that loads it.
  const auto offsetOf = [&](ElfW(Addr) address, std::size_t* offset) {
    for (int i = 0; i < header->e_phnum; ++i) {
      const ElfW(Phdr)& s = segments[i];
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
        *offset = s.p_offset + (address - s.p_vaddr);
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type != PT_DYNAMIC || !fits(segments[i].p_offset, segments[i].p_filesz))
      continue;
    const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(file.data() + segments[i].p_offset);
    const std::size_t count = segments[i].p_filesz / sizeof(ElfW(Dyn));
    std::size_t strings = 0;
    bool haveStrings = false;
    for (std::size_t d = 0; d < count && dynamic[d].d_tag != DT_NULL; ++d)
      if (dynamic[d].d_tag == DT_STRTAB) haveStrings = offsetOf(dynamic[d].d_un.d_ptr, &strings);
    if (!haveStrings) return names;
    for (std::size_t d = 0; d < count && dynamic[d].d_tag != DT_NULL; ++d) {
      if (dynamic[d].d_tag != DT_NEEDED || !fits(strings + dynamic[d].d_un.d_val, 1)) continue;
      const char* name = file.data() + strings + dynamic[d].d_un.d_val;
      names.emplace_back(name, strnlen(name, file.size() - (strings + dynamic[d].d_un.d_val)));
    }
  }
  return names;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// Loads what `path` needs from `folder` first, before the library itself, so that the
// system finds them already loaded by name. The handles are kept: each loaded library
// stays as long as the process, as the ones the library holds would.
void preloadFrom(const std::string& folder, const std::string& path, int depth) {
  if (depth > 16) return;
  for (const std::string& name : neededLibraries(path)) {
    const std::string candidate = folder + "/" + name;
    if (name.find('/') != std::string::npos || !fileExists(candidate)) continue;
    preloadFrom(folder, candidate, depth + 1);
    ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
}

HMODULE openLibrary(const std::string& path, DWORD flags) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::size_t slash = path.rfind('/');
  if ((flags & LOAD_WITH_ALTERED_SEARCH_PATH) && slash != std::string::npos)
    preloadFrom(slash == 0 ? "/" : path.substr(0, slash), path, 0);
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

WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR path, HANDLE /*file*/, DWORD flags) {
  return openLibrary(qorv::win32::utf16ToUtf8(path), flags);
}

WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR path) { return openLibrary(path ? path : "", 0); }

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

WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  Dl_info info{};
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !name ||
      ::dladdr(reinterpret_cast<const void*>(name), &info) == 0 || !info.dli_fbase) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = reinterpret_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  Dl_info info{};
  if (module && ::dladdr(reinterpret_cast<const void*>(module), &info) != 0 && info.dli_fname &&
      info.dli_fbase == reinterpret_cast<void*>(module)) {
    path = info.dli_fname;
  } else if (module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The program itself is named as it was started, or not at all.
  if (path.empty() || path.find('/') == std::string::npos) {
    std::error_code error;
    path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  std::error_code error;
  path = std::filesystem::absolute(path, error).lexically_normal().string();
  const std::u16string wide = qorv::win32::utf8ToUtf16(path);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() >= size) {
    std::memcpy(buffer, wide.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(WCHAR));
  buffer[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}
