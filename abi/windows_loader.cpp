// A host's view of a plug-in DLL on Windows: load it, resolve every export by name and by
// ordinal (ordinal i + 1 is the interface's i-th function), and call the placeholders and
// a few entry points through the interface's types with the stack checked.
//
//   qorv-abi-loader --names        the expected export table, "ordinal name" per line
//   qorv-abi-loader PATH.dll       the checks; exit status 0 when all pass
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "qorv/plugin_interface.h"
#include "stack_probe.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what, const char* detail = "") {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAIL", what, *detail ? " " : "", detail);
  if (!ok) ++g_failures;
}

void checkBalanced(const char* what, const qorv::abi::StackCheck& check_, std::ptrdiff_t want) {
  char detail[64];
  std::snprintf(detail, sizeof(detail), "(stack moved %d, want %d)", static_cast<int>(check_.drift),
                static_cast<int>(want));
  check(check_.drift == want && check_.localsIntact, what, detail);
}

// An entry point as the interface types it (through void (*)(), which converts to any
// function-pointer type without a warning).
template <class Fn>
Fn entry(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--names") == 0) {
    for (std::size_t i = 0; i < qorv::kExportCount; ++i) {
      std::printf("%u %s\n", static_cast<unsigned>(i + 1), qorv::kExportNames[i]);
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: qorv-abi-loader --names | PATH.dll\n");
    return 2;
  }

  HMODULE module = LoadLibraryA(argv[1]);
  if (!module) {
    std::printf("FAIL: LoadLibraryA(%s), error %lu\n", argv[1], GetLastError());
    return 1;
  }

  FARPROC byOrdinal[qorv::kExportCount] = {};
  for (std::size_t i = 0; i < qorv::kExportCount; ++i) {
    const char* name = qorv::kExportNames[i];
    FARPROC byName = GetProcAddress(module, name);
    byOrdinal[i] = GetProcAddress(module, MAKEINTRESOURCEA(i + 1));
    char what[96];
    std::snprintf(what, sizeof(what), "%s resolves by name and as ordinal %u", name,
                  static_cast<unsigned>(i + 1));
    check(byName != nullptr && byName == byOrdinal[i], what);
  }
  check(GetProcAddress(module, "QORV_MouseClick") == nullptr,
        "QORV_MouseClick is exported only under its decorated name");
  check(GetProcAddress(module, MAKEINTRESOURCEA(qorv::kExportCount + 1)) == nullptr,
        "no export past the last ordinal");

  if (g_failures == 0) {
    auto mouseClick = entry<qorv::QORV_MouseClick_fn>(byOrdinal[27]);
    auto initP2P = entry<qorv::QORV_InitP2PServerAddress_fn>(byOrdinal[26]);
    int dummy = 0;
    check(!mouseClick(0, nullptr) && !mouseClick(-5, &dummy), "QORV_MouseClick returns false");
    check(!initP2P(), "QORV_InitP2PServerAddress returns false");

    // The trivial adapter answers Qorv_LoginDevice with 1003: the frame reaches it.
    auto login = entry<qorv::Qorv_LoginDevice_fn>(byOrdinal[2]);
    qorv::LoginDeviceInfo info{};
    int error = 0;
    check(login("127.0.0.1", 37777, "admin", "pw", &info, &error, 0) == 1003,
          "Qorv_LoginDevice reaches the adapter");

    checkBalanced(
        "QORV_MouseClick keeps the stack balanced over many calls",
        qorv::abi::callRepeatedly(mouseClick, 20000, qorv::Long{-7}, static_cast<void*>(&dummy)),
        0);
    checkBalanced("Qorv_LoginDevice keeps the stack balanced over many calls",
                  qorv::abi::callRepeatedly(login, 20000, "127.0.0.1", 37777, "admin", "pw", &info,
                                            &error, 0),
                  0);
    // Seen as stdcall, a cdecl export leaves its arguments on the stack: the caller
    // removes them.
    checkBalanced(
        "QORV_MouseClick leaves its 8 argument bytes to the caller",
        qorv::abi::callWithOtherConvention(mouseClick, qorv::Long{-7}, static_cast<void*>(&dummy)),
        -8);
    entry<qorv::Qorv_UnInitSDK_fn>(byOrdinal[1])();
  }

  FreeLibrary(module);
  std::printf("%d failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
