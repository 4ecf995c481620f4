/*
 * Formats into a stack buffer, where vsnprintf cuts and terminates long text, then hands it to the
 * debugger.
 */
#include "debug_print.h"

#include <cstdarg>
#include <cstdio>

#include <windows.h>

int debugPrint(const char* format, ...) {
  char buffer[256] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  OutputDebugStringA(buffer);
  return 0;
}
