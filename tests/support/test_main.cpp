// main() of every test binary: applies the suite's environment (QORV_TEST_ENV, set by
// qorv_add_gtest, "NAME=value|NAME=value") before anything reads it, then runs the tests.
// A variable already set in the caller's environment wins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#ifndef QORV_TEST_ENV
#define QORV_TEST_ENV ""
#endif

// Under ThreadSanitizer: Qt Core is not instrumented, so the synchronisation inside its
// thread and wait-condition code is invisible and shows as races in Qt's own frames.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n";
}

int main(int argc, char** argv) {
  const std::string settings = QORV_TEST_ENV;
  std::size_t start = 0;
  while (start < settings.size()) {
    std::size_t end = settings.find('|', start);
    if (end == std::string::npos) end = settings.size();
    const std::string item = settings.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 0);
    start = end + 1;
  }
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
