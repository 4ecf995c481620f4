// The AVI converter's parser library: found in "SDK/QORVSDK" under the process's current
// directory and loaded with the flag that makes its own folder the search path for what
// it needs, while the current directory stays the host's; and COM left as each thread had
// it. A probe library stands in for the parser: it notes the current directory at the
// moment it is loaded, which is what a host thread opening a relative path then would use.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <QString>

#include <objbase.h>
#include <windows.h>

#include "CAVIConver.h"
#include "stream_parser_module.h"

namespace {

namespace fs = std::filesystem;

std::string currentDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

class CalmothParserLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_original = currentDirectory();
    s_folder = fs::temp_directory_path() / ("calmoth-parser-load-" + std::to_string(::getpid()));
    const fs::path sdk = s_folder / "SDK" / "QORVSDK";
    fs::create_directories(sdk);
    s_library = sdk / "StreamReaderModule.dll";
    fs::copy_file(QORV_CWD_PROBE, s_library, fs::copy_options::overwrite_existing);
    fs::copy_file(QORV_CWD_PROBE_DEP, sdk / fs::path(QORV_CWD_PROBE_DEP).filename(),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chdir(s_folder.c_str()), 0);
    s_host = currentDirectory();
    // Without the flag, what the library needs is looked for only where the system looks.
    const std::u16string wide = QString::fromStdString(s_library.string()).toStdU16String();
    s_loadsWithoutFlag =
        LoadLibraryExW(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, 0) != nullptr;
  }
  static void TearDownTestSuite() {
    ASSERT_EQ(::chdir(s_original.c_str()), 0);
    std::error_code ignored;
    fs::remove_all(s_folder, ignored);
  }

  static inline std::string s_original, s_host;
  static inline fs::path s_folder, s_library;
  static inline bool s_loadsWithoutFlag = false;
};

TEST_F(CalmothParserLoad, FoundUnderTheCurrentDirectoryWhichNeverChanges) {
  EXPECT_FALSE(s_loadsWithoutFlag) << "the library's dependency lies only beside it";
  CAVIConver converter;  // the first converter loads the library
  EXPECT_TRUE(calmoth::streamParserModule().loaded) << "found, with what it needs beside it";
  void* probe = ::dlopen(s_library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(probe, nullptr) << "loaded from SDK/QORVSDK under the current directory";
  const auto directoryAtLoad =
      reinterpret_cast<const char* (*)()>(::dlsym(probe, "qorvProbeDirectoryAtLoad"));
  ASSERT_NE(directoryAtLoad, nullptr);
  EXPECT_EQ(std::string(directoryAtLoad()), s_host) << "the current directory during the load";
  EXPECT_EQ(currentDirectory(), s_host);
  ::dlclose(probe);
}

TEST_F(CalmothParserLoad, ClosingOnAnotherThreadLeavesThatThreadsComAlone) {
  CAVIConver converter;
  ASSERT_TRUE(calmoth::streamParserModule().loaded);
  ASSERT_EQ(converter.Open((s_folder / "out.avi").c_str(), false), 0);
  // The host's thread that stops the download has COM of its own.
  HRESULT again = E_INVALIDARG;
  std::thread closer([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    converter.Close();
    again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (again == S_OK || again == S_FALSE) CoUninitialize();
    CoUninitialize();
  });
  closer.join();
  EXPECT_EQ(again, S_FALSE) << "the host's COM on the closing thread is still initialised";
}

}  // namespace
