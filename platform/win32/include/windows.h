// The few Windows functions and types the plug-ins call, with the same names and
// semantics, implemented on POSIX by libqorv_win32. The plug-in source includes this
// exactly as it includes the system header on the target.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif
#define CALLBACK WINAPI
#define WINBASEAPI extern "C" __attribute__((visibility("default")))

typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef unsigned int UINT;
typedef char16_t WCHAR;
typedef char CHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
typedef void* HANDLE;
typedef std::int32_t HRESULT;
typedef struct HINSTANCE__* HMODULE;
typedef HMODULE HINSTANCE;
// Generic entry point; `void (*)()` so that casts to the real type are warning-free.
typedef void(WINAPI* FARPROC)();

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAX_PATH 260
#define CP_ACP 0
#define CP_UTF8 65001

#define MAKEINTRESOURCEA(i) \
  (reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

// Error codes GetLastError reports.
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NO_UNICODE_TRANSLATION 1113

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Debugger output. Silent unless a debugger stands in (see qorv_win32_ext.h).
WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR text);

// Code-page conversion. CP_ACP is the machine's ANSI code page (CP936 unless
// QORV_ANSI_CODEPAGE names another iconv encoding); CP_UTF8 is UTF-8.
// A source length of -1 includes the terminating NUL; a destination length of 0
// asks for the size needed. Unconvertible characters become '?' / U+FFFD.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source,
                                          int sourceLength, LPWSTR dest, int destLength);
WINBASEAPI int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source,
                                          int sourceLength, LPSTR dest, int destLength,
                                          LPCSTR defaultChar, BOOL* usedDefaultChar);

WINBASEAPI void WINAPI Sleep(DWORD milliseconds);

// Library loading. GetProcAddress takes a name, or an ordinal as MAKEINTRESOURCEA(n);
// ordinals are found in the library's ordinal table (qorv_win32_ext.h).
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR path);
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR nameOrOrdinal);
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE module);

// The module that holds an address (flag GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, with
// `name` the address), as the module's base; no reference is taken.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// The absolute path of a module (a base from GetModuleHandleExW; null: the program).
// Returns the characters written without the NUL; when the buffer is too small, `size`
// with the path cut and ERROR_INSUFFICIENT_BUFFER; 0 on failure.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD error);

// Current directory. GetCurrentDirectoryA returns the length written (without NUL), or
// the size needed including the NUL when the buffer is too small, or 0 on failure.
WINBASEAPI DWORD WINAPI GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);
WINBASEAPI BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path);
