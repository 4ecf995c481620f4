// COM initialisation as the plug-ins use it: per-thread apartments, counted. Nothing
// else of COM exists here; the AVI file services do not need an apartment to work.
#pragma once

#include <windows.h>

typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4);
static_assert(offsetof(GUID, Data3) == 6);
static_assert(offsetof(GUID, Data4) == 8);
typedef GUID CLSID;
typedef const CLSID* LPCLSID;

typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)

// First call on a thread: S_OK. Again with the same apartment kind: S_FALSE (counted, to
// be undone too). With the other kind: RPC_E_CHANGED_MODE (not counted). `reserved`
// must be null.
WINBASEAPI HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
WINBASEAPI HRESULT WINAPI CoInitialize(LPVOID reserved);
// Undoes one counted initialisation of the calling thread; nothing when there is none.
WINBASEAPI void WINAPI CoUninitialize(void);
