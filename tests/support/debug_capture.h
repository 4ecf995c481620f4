// Collects what plug-ins write to the debugger output while an object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qorv::test {

class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that start with `prefix`.
  int count(const std::string& prefix) const;
  void clear();

 private:
  static void sink(const char* text, void* self);
  mutable std::mutex m_mutex;  // guards m_lines
  std::vector<std::string> m_lines;
};

// Absolute path of a library or program in the run tree.
std::string runPath(const std::string& name);

}  // namespace qorv::test
