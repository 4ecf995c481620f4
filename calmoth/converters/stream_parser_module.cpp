#include "stream_parser_module.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <string>

#include <windows.h>

#include "function_cast.h"
#include "plugin_folder.h"

namespace calmoth {

namespace {

constexpr const char* kSdkFolder = "/SDK/QORVSDK";
constexpr const char* kLibraryName = "StreamReaderModule.dll";
constexpr DWORD kMaxDirectory = 255;  // characters of the current directory read
constexpr std::size_t kWidePathChars = 256;

template <class Fn>
void bindOrdinal(HMODULE module, WORD ordinal, Fn& slot) {
  slot = module ? function_cast<Fn>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))) : nullptr;
}

template <class Fn>
void bindName(HMODULE module, const char* name, Fn& slot) {
  slot = function_cast<Fn>(GetProcAddress(module, name));
}

ParserImports loadImports() {
  ParserImports imports;
  const std::string folder = pluginFolder();
  if (folder.empty()) return imports;
  HMODULE module =
      loadLibraryAt(folder + kSdkFolder + "/" + kLibraryName, LOAD_WITH_ALTERED_SEARCH_PATH);
  bindOrdinal(module, 7, imports.create);
  bindOrdinal(module, 1, imports.destroy);
  bindOrdinal(module, 2, imports.inputData);
  bindOrdinal(module, 4, imports.getNextFrame);
  return imports;
}

// 8-bit file-system text as UTF-16 of at most kWidePathChars - 1 characters; false when
// it does not fit.
bool toWidePath(const std::string& path, std::u16string* wide) {
  *wide = QFile::decodeName(path.c_str()).toStdU16String();
  return wide->size() < kWidePathChars;
}

int s_loadAttempts = 0;  // guarded by loadMutex

}  // namespace

const ParserImports& parserImports() {
  static const ParserImports imports = loadImports();
  return imports;
}

StreamParserModule& streamParserModule() {
  static StreamParserModule module;
  return module;
}

void LoadStreamParser() {
  StreamParserModule& m = streamParserModule();
  ++s_loadAttempts;

  char current[kMaxDirectory + 1] = {};
  const DWORD length = GetCurrentDirectoryA(sizeof(current), current);
  const bool haveDirectory = length > 0 && length <= kMaxDirectory;
  const std::string directory = haveDirectory ? std::string(current, length) : std::string();
  const std::string folder = directory + kSdkFolder;
  const std::string library = folder + "/" + kLibraryName;

  // The current directory is read, never changed: it is the whole process's, and a host
  // thread opening a relative path meanwhile would land in the SDK folder. The flag makes
  // the library's own folder the search path for what it needs.
  std::u16string wideFolder, wideLibrary;
  HMODULE module = nullptr;
  DWORD error = ERROR_PATH_NOT_FOUND;
  if (haveDirectory && toWidePath(folder, &wideFolder) && toWidePath(library, &wideLibrary)) {
    module = LoadLibraryExW(wideLibrary.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    error = module ? ERROR_SUCCESS : GetLastError();
  }

  if (!module) {
    std::printf("----%d--%d\n", static_cast<int>(error), s_loadAttempts);
    std::fflush(stdout);
    m.loaded = false;
    return;
  }
  m.module = module;
  m.loaded = true;
  bindName(module, "STREAM_PARSER_Create", m.create);
  bindName(module, "STREAM_PARSER_Destroy", m.destroy);
  bindName(module, "STREAM_PARSER_InputData", m.inputData);
  bindName(module, "STREAM_PARSER_Reset", m.reset);
  bindName(module, "STREAM_PARSER_GetNextFrame", m.getNextFrame);
  bindName(module, "STREAM_PARSER_GetNextKeyFrame", m.getNextKeyFrame);
  bindName(module, "STREAM_PARSER_GetStreamType", m.getStreamType);
}

}  // namespace calmoth
