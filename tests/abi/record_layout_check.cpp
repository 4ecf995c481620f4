// The parser record as Calmoth reads it on the 32-bit target: pointer-wide payload at 4,
// then the fields at the offsets the converters use. Checked where pointers are 4 bytes
// (the i386 build); 64-bit builds place the fields differently and read them by name.
#include <cstddef>

#include "StreamReaderModule.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(void*) == 4);
static_assert(offsetof(ParsedFrame, payload) == 4);
static_assert(offsetof(ParsedFrame, payloadLength) == 12);
static_assert(offsetof(ParsedFrame, kind) == 16);
static_assert(offsetof(ParsedFrame, keyFlag) == 20);
static_assert(offsetof(ParsedFrame, audioType) == 24);
static_assert(offsetof(ParsedFrame, year) == 28);
static_assert(offsetof(ParsedFrame, month) == 32);
static_assert(offsetof(ParsedFrame, day) == 36);
static_assert(offsetof(ParsedFrame, hour) == 40);
static_assert(offsetof(ParsedFrame, minute) == 44);
static_assert(offsetof(ParsedFrame, second) == 48);
static_assert(offsetof(ParsedFrame, frameRate) == 56);
static_assert(offsetof(ParsedFrame, width) == 60);
static_assert(offsetof(ParsedFrame, height) == 64);
static_assert(offsetof(ParsedFrame, audioBits) == 76);
static_assert(sizeof(ParsedFrame::audioBits) == 2);
static_assert(offsetof(ParsedFrame, audioRate) == 80);
#endif
