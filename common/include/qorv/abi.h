// Binary conventions of the plug-in boundary: widths of the scalar types the host
// passes, calling conventions, and the one export macro every entry point uses.
#pragma once

#include <cstdint>

// On the 32-bit target exports are cdecl and every callback is stdcall (the callee
// pops its arguments). Elsewhere there is a single convention and both are empty.
#if defined(__i386__) || defined(_M_IX86)
#define QORV_CDECL __attribute__((cdecl))
#define QORV_STDCALL __attribute__((stdcall))
#else
#define QORV_CDECL
#define QORV_STDCALL
#endif

#if defined(_WIN32)
// Each plug-in's module-definition file lists the exports with their ordinals and the
// decorated name; dllexport would add a second, undecorated QORV_MouseClick.
#define QORV_API extern "C"
#else
#define QORV_API extern "C" __attribute__((visibility("default")))
#endif

// QORV_MouseClick is exported under the Microsoft decoration of `bool QORV_MouseClick(long,
// void*)`, cdecl. An ELF linker reads "@@" as a version tag, so on ELF the function is
// linked under a placeholder of the same length and renamed after linking; on Windows a
// module-definition file gives the name.
#define QORV_MOUSECLICK_DECORATED_NAME "?QORV_MouseClick@@YA_NJPAX@Z"
#define QORV_MOUSECLICK_LINK_NAME "QORV_MouseClick_decorated_XX"
static_assert(sizeof(QORV_MOUSECLICK_DECORATED_NAME) == sizeof(QORV_MOUSECLICK_LINK_NAME));

// Callbacks that the host passes in.
#define QORV_CALLBACK QORV_STDCALL

namespace qorv {

// `long` and `int` are 32 bits on the target; so are handles and time values.
using Long = std::int32_t;
using Handle = std::int32_t;
using Time32 = std::int32_t;
using ULong = std::uint32_t;

// The host's user value: handed back unchanged, never dereferenced. It is pointer-sized
// so that a host may pass a pointer (32 bits on the target).
using UserValue = std::uintptr_t;

// A one-byte flag the host passes where its declaration says bool. Hosts pass any
// nonzero byte for "on"; read as an integer, not as a C++ bool, which the compiler may
// take to hold only 0 or 1.
using Flag8 = std::uint8_t;
static_assert(sizeof(Flag8) == sizeof(bool));

// Window handle: opaque, pointer-sized.
using WindowHandle = void*;

static_assert(sizeof(Long) == 4 && sizeof(Handle) == 4 && sizeof(Time32) == 4);
static_assert(sizeof(UserValue) == sizeof(void*));
static_assert(sizeof(bool) == 1);

}  // namespace qorv
