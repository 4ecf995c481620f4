// Exports two functions by ordinal only (no visible names) and one by name.
#include "qorv_win32_ext.h"

namespace {
int seven() { return 7; }
int twelve() { return 12; }
const QorvOrdinalExport kTable[] = {
    {7, reinterpret_cast<void*>(&seven)},
    {12, reinterpret_cast<void*>(&twelve)},
};
}  // namespace

QORV_DEFINE_ORDINAL_TABLE(kTable)

extern "C" __attribute__((visibility("default"))) int named_entry() { return 42; }
