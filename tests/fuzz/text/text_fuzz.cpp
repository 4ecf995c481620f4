// libFuzzer target: the text conversions. The input is taken as ANSI (double-byte code
// page) text, as UTF-8 and as UTF-16, and every conversion writes into a heap buffer of
// exactly the size its contract promises, so the address sanitizer sees any byte past it.
// Invariants:
//  - ansiToUtf8 / utf8ToAnsi end their output where they say, inside the buffer;
//  - MultiByteToWideChar / WideCharToMultiByte: the size query gives the count that an
//    exact buffer then receives; one unit less fails with ERROR_INSUFFICIENT_BUFFER;
//  - round trips: ANSI -> UTF-8 -> ANSI -> UTF-8 gives the same UTF-8 for double-byte
//    text (every byte of 0x80 or more leads a character of the code page); UTF-16 -> UTF-8 / ANSI
//    -> UTF-16 gives the same units back when nothing was replaced and no surrogate was unpaired.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "text_codec.h"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "text fuzz: %s\n", why);
  std::abort();
}

void check(bool ok, const char* why) {
  if (!ok) fail(why);
}

// ansiToUtf8 into exactly 2 * strlen + 2 bytes; the UTF-8 text comes back.
std::string toUtf8(const std::string& ansi) {
  const std::size_t room = 2 * ansi.size() + 2;
  auto out = std::make_unique<char[]>(room);
  char* end = ansiToUtf8(ansi.c_str(), out.get());
  check(end >= out.get() && end < out.get() + room, "ansiToUtf8 ended outside its buffer");
  check(*end == '\0', "ansiToUtf8 did not end at a NUL");
  check(std::strlen(out.get()) == static_cast<std::size_t>(end - out.get()),
        "ansiToUtf8 returned the wrong end");
  return std::string(out.get(), static_cast<std::size_t>(end - out.get()));
}

// utf8ToAnsi into exactly strlen + 2 bytes; the ANSI text comes back (up to the end it
// reports, which may hold a NUL of its own).
std::string toAnsi(const std::string& utf8) {
  const std::size_t room = utf8.size() + 2;
  auto out = std::make_unique<char[]>(room);
  char* end = utf8ToAnsi(utf8.c_str(), out.get());
  check(end >= out.get() && end + 1 < out.get() + room, "utf8ToAnsi ended outside its buffer");
  check(end[0] == '\0' && end[1] == '\0', "utf8ToAnsi did not end at two NULs");
  return std::string(out.get(), static_cast<std::size_t>(end - out.get()));
}

std::u16string toWide(UINT codePage, const char* src, int length) {
  const int need = MultiByteToWideChar(codePage, 0, src, length, nullptr, 0);
  check(need > 0, "MultiByteToWideChar size query failed");
  auto exact = std::make_unique<WCHAR[]>(static_cast<std::size_t>(need));
  check(MultiByteToWideChar(codePage, 0, src, length, exact.get(), need) == need,
        "MultiByteToWideChar into the queried size gave another count");
  if (need > 1) {
    auto shorter = std::make_unique<WCHAR[]>(static_cast<std::size_t>(need - 1));
    SetLastError(0);
    check(MultiByteToWideChar(codePage, 0, src, length, shorter.get(), need - 1) == 0 &&
              GetLastError() == ERROR_INSUFFICIENT_BUFFER,
          "MultiByteToWideChar into too small a buffer did not fail");
  }
  return std::u16string(exact.get(), exact.get() + need);
}

std::string fromWide(UINT codePage, const std::u16string& wide) {
  const auto length = static_cast<int>(wide.size());
  const int need =
      WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  check(need > 0, "WideCharToMultiByte size query failed");
  auto exact = std::make_unique<char[]>(static_cast<std::size_t>(need));
  check(WideCharToMultiByte(codePage, 0, wide.data(), length, exact.get(), need, nullptr,
                            nullptr) == need,
        "WideCharToMultiByte into the queried size gave another count");
  if (need > 1) {
    auto shorter = std::make_unique<char[]>(static_cast<std::size_t>(need - 1));
    SetLastError(0);
    check(WideCharToMultiByte(codePage, 0, wide.data(), length, shorter.get(), need - 1, nullptr,
                              nullptr) == 0 &&
              GetLastError() == ERROR_INSUFFICIENT_BUFFER,
          "WideCharToMultiByte into too small a buffer did not fail");
  }
  return std::string(exact.get(), exact.get() + need);
}

// Whether every byte of 0x80 or more starts a pair that the code page reads as one
// character. Only such text has a defined round trip: the codec takes any such byte with
// the next one, whatever the code page makes of the two.
bool doubleByteText(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    WCHAR units[2] = {};
    if (MultiByteToWideChar(CP_ACP, 0, text.data() + i, 2, units, 2) != 1 || units[0] == 0xFFFD)
      return false;
    i += 2;
  }
  return true;
}

bool hasReplacement(const std::u16string& wide) {
  return wide.find(u'\uFFFD') != std::u16string::npos;
}

bool pairedSurrogates(const std::u16string& wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));  // as a C string

  // The runtime codec, both ways.
  const std::string utf8 = toUtf8(text);
  (void)toAnsi(text);
  const std::string ansi = toAnsi(utf8);
  if (doubleByteText(text))
    check(toUtf8(ansi) == utf8, "ANSI -> UTF-8 -> ANSI -> UTF-8 changed the text");

  // The code page functions on the raw bytes, counted and NUL-terminated.
  if (size > 0) {
    for (UINT codePage : {UINT(CP_ACP), UINT(CP_UTF8)}) {
      const std::u16string wide = toWide(codePage, bytes.data(), static_cast<int>(size));
      const std::string back = fromWide(codePage, wide);
      if (!hasReplacement(wide))
        check(toWide(codePage, back.data(), static_cast<int>(back.size())) == wide,
              "bytes -> UTF-16 -> bytes -> UTF-16 changed the text");
    }
  }
  (void)toWide(CP_ACP, text.c_str(), -1);

  // The bytes as UTF-16 units.
  if (size >= 2) {
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    for (UINT codePage : {UINT(CP_UTF8), UINT(CP_ACP)}) {
      const std::string narrow = fromWide(codePage, units);
      const std::u16string back = toWide(codePage, narrow.data(), static_cast<int>(narrow.size()));
      if (codePage == CP_UTF8 && pairedSurrogates(units))
        check(back == units, "UTF-16 -> UTF-8 -> UTF-16 changed the text");
      if (codePage == CP_ACP && pairedSurrogates(units) && !hasReplacement(back)) {
        BOOL replaced = FALSE;
        (void)WideCharToMultiByte(codePage, 0, units.data(), static_cast<int>(units.size()),
                                  nullptr, 0, nullptr, &replaced);
        if (!replaced) check(back == units, "UTF-16 -> ANSI -> UTF-16 changed the text");
      }
    }
  }
  return 0;
}
