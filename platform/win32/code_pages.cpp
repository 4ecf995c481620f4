// MultiByteToWideChar / WideCharToMultiByte over iconv. CP_ACP is the ANSI code page
// named by QORV_ANSI_CODEPAGE (CP936 by default). Converters are cached per thread,
// since iconv descriptors carry state and opening one costs far more than a conversion.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "qorv_win32_ext.h"

namespace {

constexpr const char* kWideEncoding = "UTF-16LE";

const std::string& ansiEncoding() {
  static const std::string name = [] {
    const char* env = std::getenv(QORV_ANSI_CODEPAGE_ENV);
    return std::string(env && *env ? env : "CP936");
  }();
  return name;
}

const char* encodingOf(UINT codePage) {
  switch (codePage) {
    case CP_ACP: return ansiEncoding().c_str();
    case CP_UTF8: return "UTF-8";
    default: return nullptr;
  }
}

// One cached descriptor per (code page, direction), per thread.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& e : m_entries) {
      if (e.cd != kNone) iconv_close(e.cd);
    }
  }
  iconv_t get(UINT codePage, bool toWide) {
    for (auto& e : m_entries) {
      if (e.cd != kNone && e.codePage == codePage && e.toWide == toWide) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return e.cd;
      }
    }
    const char* enc = encodingOf(codePage);
    if (!enc) return kNone;
    iconv_t cd = toWide ? iconv_open(kWideEncoding, enc) : iconv_open(enc, kWideEncoding);
    if (cd == kNone) return kNone;
    Entry& slot = m_entries[m_next++ % m_entries.size()];
    if (slot.cd != kNone) iconv_close(slot.cd);
    slot = Entry{codePage, toWide, cd};
    return cd;
  }

  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

 private:
  struct Entry {
    UINT codePage = 0;
    bool toWide = false;
    iconv_t cd = kNone;
  };
  std::array<Entry, 4> m_entries{};
  std::size_t m_next = 0;
};

thread_local ConverterCache t_converters;

// Appends converted output to the caller's buffer, or only counts it when the caller
// asked for the size. Returns false once the buffer is too small.
template <class Unit>
class OutputSink {
 public:
  OutputSink(Unit* dest, int capacity) : m_dest(dest), m_capacity(capacity) {}
  bool put(const Unit* units, std::size_t n) {
    if (m_dest && m_capacity > 0) {
      if (m_count + static_cast<long>(n) > m_capacity) return false;
      std::memcpy(m_dest + m_count, units, n * sizeof(Unit));
    }
    m_count += static_cast<long>(n);
    return true;
  }
  int count() const { return static_cast<int>(m_count); }

 private:
  Unit* m_dest;
  long m_capacity;
  long m_count = 0;
};

// Runs iconv over the whole input. `onInvalid` is told how many input bytes form the
// rejected sequence (0 = cut short at the end) and writes the replacement.
template <class Unit, class OnInvalid>
bool convert(iconv_t cd, const char* in, std::size_t inBytes, OutputSink<Unit>& sink,
             std::size_t invalidStep, OnInvalid onInvalid) {
  char* src = const_cast<char*>(in);
  while (inBytes > 0) {
    Unit chunk[256];
    char* dst = reinterpret_cast<char*>(chunk);
    std::size_t room = sizeof(chunk);
    std::size_t r = iconv(cd, &src, &inBytes, &dst, &room);
    int err = (r == static_cast<std::size_t>(-1)) ? errno : 0;
    std::size_t produced = (sizeof(chunk) - room) / sizeof(Unit);
    if (!sink.put(chunk, produced)) return false;
    if (err == EILSEQ) {
      std::size_t step = invalidStep < inBytes ? invalidStep : inBytes;
      if (!onInvalid(sink)) return false;
      src += step;
      inBytes -= step;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else if (err == EINVAL) {
      return onInvalid(sink);  // incomplete sequence at the end
    } else if (err != 0 && err != E2BIG) {
      return false;
    }
  }
  return true;
}

}  // namespace

WINBASEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD /*flags*/, LPCSTR source,
                                          int sourceLength, LPWSTR dest, int destLength) {
  if (!source || sourceLength == 0 || sourceLength < -1 || destLength < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  iconv_t cd = t_converters.get(codePage, true);
  if (cd == ConverterCache::kNone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = sourceLength == -1 ? std::strlen(source) + 1 : std::size_t(sourceLength);
  OutputSink<WCHAR> sink(destLength > 0 ? dest : nullptr, destLength);
  bool ok = convert(cd, source, n, sink, 1, [](OutputSink<WCHAR>& s) {
    const WCHAR replacement = 0xFFFD;
    return s.put(&replacement, 1);
  });
  if (!ok) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.count();
}

WINBASEAPI int WINAPI WideCharToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR source,
                                          int sourceLength, LPSTR dest, int destLength,
                                          LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  if (!source || sourceLength == 0 || sourceLength < -1 || destLength < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  iconv_t cd = t_converters.get(codePage, false);
  if (cd == ConverterCache::kNone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t units = 0;
  if (sourceLength == -1) {
    while (source[units]) ++units;
    ++units;
  } else {
    units = std::size_t(sourceLength);
  }
  const char* fallback = defaultChar && *defaultChar ? defaultChar : "?";
  OutputSink<char> sink(destLength > 0 ? dest : nullptr, destLength);
  bool ok = convert(cd, reinterpret_cast<const char*>(source), units * sizeof(WCHAR), sink,
                    sizeof(WCHAR), [&](OutputSink<char>& s) {
                      if (usedDefaultChar) *usedDefaultChar = TRUE;
                      return s.put(fallback, std::strlen(fallback));
                    });
  if (!ok) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.count();
}
