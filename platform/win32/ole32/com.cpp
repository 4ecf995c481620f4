// CoInitializeEx / CoUninitialize: the apartment state of each thread is a count and a
// kind, kept in the thread itself.
#include <objbase.h>

namespace {

struct Apartment {
  unsigned count = 0;
  bool singleThreaded = false;
};
thread_local Apartment t_apartment;

constexpr DWORD kKnownFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

WINBASEAPI HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved || (coInit & ~kKnownFlags)) return E_INVALIDARG;
  const bool singleThreaded = (coInit & COINIT_APARTMENTTHREADED) != 0;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.count = 1;
    a.singleThreaded = singleThreaded;
    return S_OK;
  }
  if (a.singleThreaded != singleThreaded) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

WINBASEAPI HRESULT WINAPI CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

WINBASEAPI void WINAPI CoUninitialize(void) {
  if (t_apartment.count) --t_apartment.count;
}
