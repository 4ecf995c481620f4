// printf-style line to the Windows debugger output; cut to 255 characters.
#pragma once

#include <cstdint>

int debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The signed decimal form in which diagnostics print an object's address.
template <class T>
long debugAddress(const T* object) {
  return static_cast<long>(reinterpret_cast<std::intptr_t>(object));
}
