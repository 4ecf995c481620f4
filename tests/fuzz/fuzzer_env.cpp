// Linked into each libFuzzer program: applies the target's environment (QORV_FUZZ_ENV,
// "NAME=value|NAME=value", the same the replay test gets) before the first input. A
// variable already set by the caller wins.
#include "../support/suite_env.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  qorv::test::applySuiteEnvironment(QORV_FUZZ_ENV);
  return 0;
}
