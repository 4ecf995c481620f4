#include "plugin_folder.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <QFile>
#include <QString>

#include <windows.h>

namespace calmoth {

std::string pluginFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&pluginFolder), &info) == 0 || !info.dli_fname)
    return {};
  // A program started by a relative name reports that name: made absolute while the
  // current directory is still the one it was started from.
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(info.dli_fname, error);
  if (error) return {};
  return path.parent_path().string();
}

HMODULE loadLibraryAt(const std::string& path, unsigned flags) {
  const std::u16string wide = QFile::decodeName(path.c_str()).toStdU16String();
  return LoadLibraryExW(wide.c_str(), nullptr, flags);
}

}  // namespace calmoth
