// Small helpers without state: the last component of a path, and (for tracing and timing) a
// millisecond tick and short date texts.
#ifndef CLIMORA_UTIL_H
#define CLIMORA_UTIL_H

#include <stdint.h>
#include <time.h>

// The text after the last '\' or '/' of path, inside path itself; a separator in the first
// position only is kept ("\meter" stays "\meter").
const char* FileNameOnly(const char* path);

// Ticks are the low 32 bits of milliseconds since 1970-01-01 00:00:00 UTC by the wall clock;
// they wrap every 2^32 ms (about 49.7 days) and all arithmetic on them is modulo 2^32.
uint32_t GetTick();
// Milliseconds from start to now, modulo 2^32: one wrap in between is counted correctly, and a
// clock set back gives a value close to 2^32.
uint32_t TickElapsed(uint32_t start);
// The pure arithmetic of GetTick and TickElapsed; only those and the tests call it.
// The tick for a wall-clock reading; microseconds are truncated to whole milliseconds.
uint32_t TickFromTime(int64_t seconds, int64_t microseconds);
// now - start modulo 2^32.
uint32_t TickDifference(uint32_t start, uint32_t now);

// Writes the local date of timeValue (seconds since the epoch) into dest as "MAR-07-2001 09:05"
// (withYear non-zero, 18 bytes with the terminator) or "MAR-07 09:05" (13 bytes). Never writes
// more than capacity bytes: a capacity of 0 or less writes nothing, a smaller capacity than the
// text needs gets as much of it as fits followed by the terminator. When no local time can be
// had for timeValue, dest receives the empty text.
void GenDateString(char* dest, int32_t timeValue, int capacity, int withYear);
// The same text from an already converted local time; local null (no conversion result) or a
// month outside 0..11 gives the empty text. Only GenDateString and the tests call it.
void FormatDateText(char* dest, const struct tm* local, int capacity, int withYear);

#endif
