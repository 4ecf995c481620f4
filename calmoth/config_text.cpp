/*
 * Copies texts of bounded length into fixed fields, converting between ANSI and UTF-8 or byte for
 * byte. Each copy clears the whole field, measures the source with strnlen because it may lack a
 * NUL, and takes at most the field size less one, so the cleared last byte ends the text. The two
 * prefix functions choose where it is cut.
 */
#include "config_text.h"

#include <cstring>
#include <string>

#include "text_codec.h"

namespace calmoth {

std::size_t utf8PrefixLength(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  // The byte at limit is the first one left out. For 61 C3 A9 with limit 2 it is A9, so end steps
  // back to 1 and only 61 is kept.
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the character cut at `limit`.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::size_t ansiPrefixLength(const char* text, std::size_t length, std::size_t limit) {
  // Scans from the start, since a trail byte can look like a lead byte or ASCII. B0 A1 B0 A1 with
  // limit 3 gives 2.
  std::size_t end = 0;
  while (end < length) {
    const std::size_t step = static_cast<unsigned char>(text[end]) >= 0x80 ? 2 : 1;
    if (end + step > limit || end + step > length) break;
    end += step;
  }
  return end;
}

void copyTextWithin(const char* text, std::size_t textSize, char* field, std::size_t fieldSize) {
  if (!field || fieldSize == 0) return;
  std::memset(field, 0, fieldSize);
  if (!text) return;
  const std::size_t length = strnlen(text, textSize);
  std::memcpy(field, text, ansiPrefixLength(text, length, fieldSize - 1));
}

void deviceTextToHost(const char* ansi, std::size_t ansiSize, char* host, std::size_t hostSize) {
  if (!host || hostSize == 0) return;
  std::memset(host, 0, hostSize);
  if (!ansi) return;
  const std::string source(ansi, strnlen(ansi, ansiSize));
  std::string utf8(2 * source.size() + 2, '\0');
  const char* end = ansiToUtf8(source.c_str(), utf8.data());
  const std::size_t length = static_cast<std::size_t>(end - utf8.data());
  std::memcpy(host, utf8.data(), utf8PrefixLength(utf8.data(), length, hostSize - 1));
}

void hostTextToDevice(const char* utf8, std::size_t utf8Size, char* device,
                      std::size_t deviceSize) {
  if (!device || deviceSize == 0) return;
  std::memset(device, 0, deviceSize);
  if (!utf8) return;
  const std::string source(utf8, strnlen(utf8, utf8Size));
  std::string ansi(source.size() + 2, '\0');
  const char* end = utf8ToAnsi(source.c_str(), ansi.data());
  const std::size_t length = static_cast<std::size_t>(end - ansi.data());
  std::memcpy(device, ansi.data(), ansiPrefixLength(ansi.data(), length, deviceSize - 1));
}

}  // namespace calmoth
