// A suite's environment, "NAME=value|NAME=value" as the build bakes it into a test or fuzz
// program, applied before anything reads it. A variable already set by the caller wins.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace qorv::test {

inline void applySuiteEnvironment(std::string_view settings) {
  std::size_t start = 0;
  while (start < settings.size()) {
    std::size_t end = settings.find('|', start);
    if (end == std::string_view::npos) end = settings.size();
    const std::string_view item = settings.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      ::setenv(std::string(item.substr(0, eq)).c_str(), std::string(item.substr(eq + 1)).c_str(),
               0);
    start = end + 1;
  }
}

}  // namespace qorv::test
