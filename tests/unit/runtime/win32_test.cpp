// The Windows stand-in: library loading by name and ordinal, code pages, directories,
// debugger output and per-thread last error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <windows.h>

#include "debug_capture.h"
#include "qorv_win32_ext.h"

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// ASCII only, as the paths of the run tree are.
std::string narrow(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

TEST(Win32Loader, ResolvesByNameAndByOrdinal) {
  const std::u16string path = wide(qorv::test::runPath("libqorv_test_ordinals.so"));
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  using Fn = int (*)();
  auto seven = reinterpret_cast<Fn>(GetProcAddress(module, MAKEINTRESOURCEA(7)));
  auto twelve = reinterpret_cast<Fn>(GetProcAddress(module, MAKEINTRESOURCEA(12)));
  auto named = reinterpret_cast<Fn>(GetProcAddress(module, "named_entry"));
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(twelve, nullptr);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(seven(), 7);
  EXPECT_EQ(twelve(), 12);
  EXPECT_EQ(named(), 42);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(3)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(module, "no_such_entry"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Win32Loader, MissingLibraryFailsWithModuleNotFound) {
  SetLastError(0);
  const std::u16string path = u"/nonexistent/StreamReaderModule.dll";
  EXPECT_EQ(LoadLibraryExW(path.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Win32LastError, IsPerThread) {
  SetLastError(112);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 112u);
}

TEST(Win32CodePages, AnsiAndUtf8) {
  const char gbk[] = "\xD6\xD0"
                     "A";
  WCHAR units[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk, 3, units, 8), 2);
  EXPECT_EQ(units[0], 0x4E2D);
  EXPECT_EQ(units[1], u'A');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk, -1, nullptr, 0), 3) << "size query counts NUL";
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk, 3, units, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  char out[8] = {};
  const WCHAR text[] = {0x4E2D, 0x0041};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 2, out, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 3), gbk);

  // A character the code page lacks becomes the default character.
  const WCHAR emoji[] = {0xD83D, 0xDE00};
  BOOL usedDefault = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, 0, emoji, 2, out, 8, nullptr, &usedDefault);
  ASSERT_GE(n, 1);
  EXPECT_EQ(out[0], '?');
  EXPECT_TRUE(usedDefault);

  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, 8, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "\xE4\xB8\xAD"
                                 "A");
}

TEST(Win32CurrentDirectory, GetAndSet) {
  char before[4096];
  const DWORD n = GetCurrentDirectoryA(sizeof(before), before);
  ASSERT_GT(n, 0u);
  char tiny[2];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof(tiny), tiny), n + 1) << "too small: size needed";
  ASSERT_TRUE(SetCurrentDirectoryW(u"/tmp"));
  char now[4096];
  GetCurrentDirectoryA(sizeof(now), now);
  EXPECT_STREQ(now, "/tmp");
  EXPECT_FALSE(SetCurrentDirectoryW(u"/nonexistent-folder"));
  ASSERT_TRUE(SetCurrentDirectoryW(wide(before).c_str()));
}

TEST(Win32DebugOutput, GoesToTheSinkWhenOneIsSet) {
  qorv::test::DebugCapture capture;
  OutputDebugStringA("first line");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("second");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first line", "second"}));
}

}  // namespace

TEST(Win32Loader, ModuleOfAnAddressAndItsFileName) {
  // A function of the stand-in library itself, and one of this program.
  HMODULE library = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&GetModuleFileNameW), &library));
  HMODULE program = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&narrow), &program));
  EXPECT_NE(library, program);
  const auto fileName = [](HMODULE module) {
    std::u16string path(4096, u'\0');
    const DWORD n = GetModuleFileNameW(module, path.data(), 4096);
    path.resize(n);
    return narrow(path.c_str());
  };
  EXPECT_EQ(fileName(library),
            std::filesystem::canonical(qorv::test::runPath("libqorv_win32.so")).string());
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(fileName(program), self);
  EXPECT_EQ(fileName(nullptr), self) << "no module: the program";

  // A buffer too small gets the path cut, its size back and the error.
  WCHAR small[5];
  EXPECT_EQ(GetModuleFileNameW(library, small, 5), 5u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[4], 0);
  EXPECT_EQ(narrow(small), fileName(library).substr(0, 4));

  HMODULE none = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &none));
  EXPECT_EQ(none, nullptr);
}
