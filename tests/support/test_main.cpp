// main() of every test binary: applies the suite's environment (QORV_TEST_ENV, set by
// qorv_add_gtest, "NAME=value|NAME=value") before anything reads it, then runs the tests.
// A variable already set in the caller's environment wins.
#include <gtest/gtest.h>

#include <ctime>

#include "suite_env.h"

#ifndef QORV_TEST_ENV
#define QORV_TEST_ENV ""
#endif

// Under ThreadSanitizer: Qt Core is not instrumented, so the synchronisation inside its
// thread and wait-condition code is invisible and shows as races in Qt's own frames.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\n"; }

int main(int argc, char** argv) {
  qorv::test::applySuiteEnvironment(QORV_TEST_ENV);
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
