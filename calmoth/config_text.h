// Texts copied from the device into host records: those of configuration command 1
// between the device's ANSI code page and the host's UTF-8, and others byte for byte;
// always NUL-terminated within the host's field and never cut inside a character.
#pragma once

#include <cstddef>

namespace calmoth {

// The device text `ansi` (at most `ansiSize` bytes, NUL-terminated or not) as UTF-8 in
// `host`, `hostSize` bytes cleared first; the text ends within them at a character
// boundary.
void deviceTextToHost(const char* ansi, std::size_t ansiSize, char* host, std::size_t hostSize);

// The host text `utf8` (at most `utf8Size` bytes, NUL-terminated or not) in the ANSI code
// page in `device`, `deviceSize` bytes cleared first; the text ends within them at a
// character boundary.
void hostTextToDevice(const char* utf8, std::size_t utf8Size, char* device, std::size_t deviceSize);

// The text `text` (at most `textSize` bytes, NUL-terminated or not) byte for byte in
// `field`, `fieldSize` bytes cleared first; cut so that it ends with a NUL within the
// field and never inside a double-byte character.
void copyTextWithin(const char* text, std::size_t textSize, char* field, std::size_t fieldSize);

// Length of the longest prefix of the UTF-8 text `text` (of `length` bytes) that is at
// most `limit` bytes and does not end inside a character.
std::size_t utf8PrefixLength(const char* text, std::size_t length, std::size_t limit);

// The same for double-byte ANSI text, where every byte of 0x80 or more leads a pair.
std::size_t ansiPrefixLength(const char* text, std::size_t length, std::size_t limit);

}  // namespace calmoth
