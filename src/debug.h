// Diagnostic trace on standard output: every line begins with "[DEBUG]". These are facilities
// for tracing during development; the normal run of the program does not call them.
#ifndef CLIMORA_DEBUG_H
#define CLIMORA_DEBUG_H

#include <stdio.h>

// Lets the compiler check the arguments of a trace call against its format. MinGW-w64 maps
// printf to its own ANSI implementation in C++, whose format rules its header names.
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define CLIMORA_PRINTF_LIKE(fmt, first) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, first)))
#elif defined(__GNUC__)
#define CLIMORA_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define CLIMORA_PRINTF_LIKE(fmt, first)
#endif

// Start and end hooks of tracing; both do nothing and neither is required.
void DebugInit();
void DebugExit();

// Prints one line (it makes no string, whatever its name says): the prefix, then "%02X " for
// each of the count bytes, then a newline. A count of 0 or less shows no bytes and does not touch
// data, which may then be null.
void DebugHex2String(const unsigned char* data, int count);

// One line: the prefix, the caller's printf-style text, a newline.
void DebugPrintf(const char* format, ...) CLIMORA_PRINTF_LIKE(1, 2);

#endif
