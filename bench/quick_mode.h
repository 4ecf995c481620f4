// Whether a benchmark runs its short smoke form (what the bench-smoke tests run): `--quick`
// on its command line, or QORV_BENCH_QUICK set to anything but empty or "0".
#pragma once

#include <cstdlib>
#include <cstring>

namespace qorv::bench {

inline bool quickFromEnvironment() {
  const char* env = std::getenv("QORV_BENCH_QUICK");
  return env && *env && std::strcmp(env, "0") != 0;
}

inline bool quickMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  return quickFromEnvironment();
}

}  // namespace qorv::bench
