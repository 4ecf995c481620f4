// What the Windows stand-in adds for this platform: where debugger output goes, and how
// a library publishes the ordinals that GetProcAddress(MAKEINTRESOURCEA(n)) resolves.
#pragma once

#include <cstddef>
#include <cstdint>

#define QORV_WIN32_API extern "C" __attribute__((visibility("default")))

// Debugger output (OutputDebugStringA) goes, in this order, to: the in-process sink when
// one is set (tests), else QORV_DEBUG_OUTPUT ("stderr" or a file path, appended), else
// nowhere, as on a machine with no debugger attached.
#define QORV_DEBUG_OUTPUT_ENV "QORV_DEBUG_OUTPUT"
// iconv name of the ANSI code page behind CP_ACP; default CP936.
#define QORV_ANSI_CODEPAGE_ENV "QORV_ANSI_CODEPAGE"

typedef void (*QorvDebugSink)(const char* text, void* user);
QORV_WIN32_API void QorvWin32_SetDebugSink(QorvDebugSink sink, void* user);

// A library that exports by ordinal defines one function under this name, returning its
// table; the table is the single place that numbers its entry points.
struct QorvOrdinalExport {
  std::uint32_t ordinal;
  void* proc;
};
typedef const QorvOrdinalExport* (*QorvOrdinalTableFn)(std::size_t* count);
#define QORV_ORDINAL_TABLE_SYMBOL "QorvOrdinalTable"

#define QORV_DEFINE_ORDINAL_TABLE(table)                                                       \
  extern "C" __attribute__((visibility("default"))) const QorvOrdinalExport* QorvOrdinalTable( \
      std::size_t* count) {                                                                    \
    *count = sizeof(table) / sizeof(table[0]);                                                 \
    return table;                                                                              \
  }
