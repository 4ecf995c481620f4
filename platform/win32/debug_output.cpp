// OutputDebugStringA: the debugger's channel. With no debugger (no sink, no
// QORV_DEBUG_OUTPUT) the text goes nowhere, as on a machine with none attached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <windows.h>

#include "qorv_win32_ext.h"

namespace {

struct DebugChannel {
  std::mutex mutex;  // guards everything below
  QorvDebugSink sink = nullptr;
  void* sinkUser = nullptr;
  bool envRead = false;
  std::FILE* file = nullptr;  // stderr or an appended file, from QORV_DEBUG_OUTPUT

  void readEnvironmentLocked() {
    envRead = true;
    const char* target = std::getenv(QORV_DEBUG_OUTPUT_ENV);
    if (!target || !*target) return;
    if (std::strcmp(target, "stderr") == 0) {
      file = stderr;
    } else {
      file = std::fopen(target, "a");
    }
  }
};

DebugChannel& channel() {
  static DebugChannel c;
  return c;
}

}  // namespace

WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  DebugChannel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.sink) {
    c.sink(text, c.sinkUser);
    return;
  }
  if (!c.envRead) c.readEnvironmentLocked();
  if (c.file) {
    std::fputs(text, c.file);
    // Debugger lines need not end in a newline; keep one line per call in a log.
    std::size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', c.file);
    std::fflush(c.file);
  }
}

QORV_WIN32_API void QorvWin32_SetDebugSink(QorvDebugSink sink, void* user) {
  DebugChannel& c = channel();
  std::lock_guard lock(c.mutex);
  c.sink = sink;
  c.sinkUser = user;
}
