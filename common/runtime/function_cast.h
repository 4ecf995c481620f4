// Converts between function-pointer types whose arguments have the same width and order
// (a host callback handed to an SDK that declares it with its own types, an entry point
// resolved from a library).
#pragma once

template <class To, class From>
To function_cast(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}
