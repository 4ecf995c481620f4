#include "text_codec.h"

#include <cstddef>
#include <cstring>

#include <windows.h>

namespace {

// Bytes of a UTF-8 sequence by its lead byte; 0 for bytes that cannot lead.
constexpr int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

// Payload bits of the lead byte for each sequence length.
constexpr unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

char* appendUtf8(char* out, WCHAR unit) {
  if (unit < 0x80) {
    *out++ = static_cast<char>(unit);
  } else if (unit < 0x800) {
    *out++ = static_cast<char>(0xC0 | (unit >> 6));
    *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (unit >> 12));
    *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  }
  return out;
}

}  // namespace

char* ansiToUtf8(const char* src, char* dst) {
  const std::size_t n = std::strlen(src);
  std::memset(dst, 0, 2 * n + 2);
  char* out = dst;
  for (std::size_t i = 0; i < n;) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (byte < 0x80) {
      *out++ = static_cast<char>(byte);
      ++i;
      continue;
    }
    // A lead byte with nothing after it has no character to form; reading on would pass
    // the terminator.
    if (i + 1 >= n) break;
    WCHAR units[2] = {};
    if (MultiByteToWideChar(CP_ACP, 0, src + i, 2, units, 2) >= 1) out = appendUtf8(out, units[0]);
    i += 2;
  }
  *out = '\0';
  return out;
}

char* utf8ToAnsi(const char* src, char* dst) {
  char* out = dst;
  for (const char* p = src; *p;) {
    const auto lead = static_cast<unsigned char>(*p);
    const int length = sequenceLength(lead);
    if (length == 0) {
      ++p;  // a stray continuation or an impossible byte: dropped alone
      continue;
    }
    unsigned value = lead & kLeadMask[length];
    bool cutShort = false;
    for (int k = 1; k < length; ++k) {
      if (p[k] == '\0') {
        cutShort = true;
        break;
      }
      value = (value << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
    }
    if (cutShort) break;
    p += length;
    const WCHAR unit = static_cast<WCHAR>(value & 0xFFFF);
    char bytes[2];
    const int written = WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, 2, nullptr, nullptr);
    for (int k = 0; k < written; ++k) *out++ = bytes[k];
  }
  out[0] = '\0';
  out[1] = '\0';
  return out;
}
