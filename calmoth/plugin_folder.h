// Where the plug-in's own library lies: the libraries it loads by path sit beside it.
#pragma once

#include <string>

#include <windows.h>

namespace calmoth {

// The folder of the library (or program) this code is linked into, without a trailing
// "/"; empty when it cannot be found.
std::string pluginFolder();

// Loads the library at `path` (8-bit file-system text) with LoadLibraryExW; null on
// failure.
HMODULE loadLibraryAt(const std::string& path, unsigned flags);

}  // namespace calmoth
