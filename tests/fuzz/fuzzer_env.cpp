// Linked into each libFuzzer program: applies the target's environment (QORV_FUZZ_ENV,
// "NAME=value|NAME=value", the same the replay test gets) before the first input. A
// variable already set by the caller wins.
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::string settings = QORV_FUZZ_ENV;
  std::size_t start = 0;
  while (start < settings.size()) {
    std::size_t end = settings.find('|', start);
    if (end == std::string::npos) end = settings.size();
    const std::string item = settings.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 0);
    start = end + 1;
  }
  return 0;
}
