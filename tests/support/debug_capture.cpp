/*
 * Keeps the live object registered as the debug sink from construction to destruction and appends
 * each text it is handed to a list, with one mutex guarding writing, reading, counting and
 * clearing.
 */
#include "debug_capture.h"

#include "qorv_win32_ext.h"

namespace qorv::test {

DebugCapture::DebugCapture() { QorvWin32_SetDebugSink(&DebugCapture::sink, this); }
DebugCapture::~DebugCapture() { QorvWin32_SetDebugSink(nullptr, nullptr); }

void DebugCapture::sink(const char* text, void* self) {
  auto* capture = static_cast<DebugCapture*>(self);
  std::lock_guard lock(capture->m_mutex);
  capture->m_lines.emplace_back(text);
}

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

int DebugCapture::count(const std::string& prefix) const {
  std::lock_guard lock(m_mutex);
  int n = 0;
  // Searching backwards from position 0 can match only at index 0, making this a prefix test.
  for (const auto& line : m_lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void DebugCapture::clear() {
  std::lock_guard lock(m_mutex);
  m_lines.clear();
}

std::string runPath(const std::string& name) { return std::string(QORV_TEST_RUN_DIR) + "/" + name; }

}  // namespace qorv::test
