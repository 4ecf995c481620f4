// Measures whether calls through a function-pointer type leave the caller's stack as the
// compiler expects. On 32-bit x86 a caller and a callee that disagree about who removes
// the arguments (cdecl: the caller; stdcall: the callee) move the stack pointer by the
// size of the arguments on every call; many such calls overwrite the caller's locals.
//
// The measuring frame keeps a frame pointer, so it addresses its locals and restores its
// stack pointer through it and a deliberately mismatched call is measured without a crash,
// and it pops each call's arguments right after the call, so between calls the stack
// pointer is back where it was before the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__i386__)
#define QORV_PROBE_STDCALL __attribute__((stdcall))
#define QORV_PROBE_CDECL __attribute__((cdecl))
#define QORV_STACK_POINTER_REGISTER "esp"
#elif defined(__x86_64__)
#define QORV_PROBE_STDCALL
#define QORV_PROBE_CDECL
#define QORV_STACK_POINTER_REGISTER "rsp"
#else
#error "stack_probe.h measures x86 stacks only"
#endif

namespace qorv::abi {

// The stack pointer, read by an instruction that names it as an input, so the compiler
// cannot move its own stack adjustments across the read.
[[gnu::always_inline]] inline std::uintptr_t stackPointer() {
  register std::uintptr_t sp asm(QORV_STACK_POINTER_REGISTER);
  std::uintptr_t value;
  asm volatile("mov %1, %0" : "=r"(value) : "r"(sp) : "memory");
  return value;
}

struct StackCheck {
  std::ptrdiff_t drift = 0;   // stack pointer after the calls minus before; 0 when balanced
  bool localsIntact = false;  // the calling frame's guard words survived the calls
  int calls = 0;              // calls made: the loop stops at the first that moves the stack
};

// Calls fn(args...) up to `calls` times from one frame that holds guard words, then
// reports the stack pointer's drift and whether the guard words are unchanged. The loop
// stops at the first call that moves the stack pointer, so a mismatch is reported rather
// than left to overwrite the frame.
template <class Fn, class... Args>
[[gnu::noinline, gnu::optimize("no-omit-frame-pointer", "no-defer-pop")]] StackCheck callRepeatedly(
    Fn fn, int calls, Args... args) {
  constexpr int kGuards = 16;
  volatile std::uint32_t guard[kGuards];
  for (int i = 0; i < kGuards; ++i) guard[i] = 0x5AC0'0000u + static_cast<std::uint32_t>(i);

  StackCheck check;
  const std::uintptr_t before = stackPointer();
  std::uintptr_t after = before;
  while (check.calls < calls && after == before) {
    fn(args...);
    ++check.calls;
    after = stackPointer();
  }
  check.drift = static_cast<std::ptrdiff_t>(after - before);
  check.localsIntact = true;
  for (int i = 0; i < kGuards; ++i) {
    if (guard[i] != 0x5AC0'0000u + static_cast<std::uint32_t>(i)) check.localsIntact = false;
  }
  return check;
}

#if defined(__i386__)
// The same function type with the other convention: how a caller that got the
// convention wrong would see the function.
template <class Fn>
struct OtherConvention;
template <class R, class... A>
struct OtherConvention<R(QORV_PROBE_STDCALL*)(A...)> {
  using type = R(QORV_PROBE_CDECL*)(A...);
};
template <class R, class... A>
struct OtherConvention<R(QORV_PROBE_CDECL*)(A...)> {
  using type = R(QORV_PROBE_STDCALL*)(A...);
};

// Bytes a function of this type finds on the stack: every argument takes 4-byte slots.
template <class... A>
inline constexpr std::ptrdiff_t kSlotBytes = ((static_cast<std::ptrdiff_t>(sizeof(A) + 3) / 4 * 4) +
                                              ... + 0);
template <class Fn>
struct ArgumentBytes;
template <class R, class... A>
struct ArgumentBytes<R(QORV_PROBE_STDCALL*)(A...)> {
  static constexpr std::ptrdiff_t value = kSlotBytes<A...>;
};
template <class R, class... A>
struct ArgumentBytes<R(QORV_PROBE_CDECL*)(A...)> {
  static constexpr std::ptrdiff_t value = kSlotBytes<A...>;
};

// Calls `fn` once as if its convention were the other one. A stdcall function seen as
// cdecl leaves the stack pointer `ArgumentBytes` higher; a cdecl function seen as stdcall
// leaves it that much lower.
template <class Fn, class... Args>
StackCheck callWithOtherConvention(Fn fn, Args... args) {
  using Other = typename OtherConvention<Fn>::type;
  return callRepeatedly(reinterpret_cast<Other>(reinterpret_cast<void (*)()>(fn)), 1, args...);
}
#endif

}  // namespace qorv::abi
