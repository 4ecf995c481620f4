// Text conversion between the machine's double-byte ANSI code page and UTF-8.
#pragma once

// dst must hold 2 * strlen(src) + 2 bytes; all are cleared first. Returns the address of
// the terminating NUL written.
char* ansiToUtf8(const char* src, char* dst);

// dst must hold strlen(src) + 2 bytes. Returns the address of the first of the two NULs
// that end the output.
char* utf8ToAnsi(const char* src, char* dst);
