#include "plugin_folder.h"

#include <QFile>
#include <QString>

#include <windows.h>

namespace calmoth {

namespace {
constexpr DWORD kModulePathChars = 32768;  // the longest path the system gives out
}  // namespace

std::string pluginFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&pluginFolder), &self))
    return {};
  std::u16string path(kModulePathChars, u'\0');
  const DWORD length = GetModuleFileNameW(self, path.data(), kModulePathChars);
  if (length == 0 || length >= kModulePathChars) return {};
  path.resize(length);
  const std::string name = QFile::encodeName(QString::fromStdU16String(path)).toStdString();
  const std::size_t slash = name.find_last_of("/\\");
  if (slash == std::string::npos) return {};
  return name.substr(0, slash == 0 ? 1 : slash);
}

HMODULE loadLibraryAt(const std::string& path, unsigned flags) {
  const std::u16string wide = QFile::decodeName(path.c_str()).toStdU16String();
  return LoadLibraryExW(wide.c_str(), nullptr, flags);
}

}  // namespace calmoth
