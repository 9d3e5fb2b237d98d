// Exact decimal numbers and the monitoring plugins' ranges for check_climora: whole numbers of
// millionths, never floating point and never the locale.
#ifndef CLIMORA_MONITORING_RANGES_H
#define CLIMORA_MONITORING_RANGES_H

#include <stddef.h>

// A piece of a longer text (a line of climora's output, one end of a range).
struct Slice {
    const char* text;
    size_t length;
};

Slice SliceOf(const char* text);
bool IsDigit(char c);

// A number in millionths: an optional sign, up to 12 digits, and optionally a point and up to 6
// decimals ("-5", "30", "22.5", ".5", "5."); false for anything else.
bool ToMicro(Slice number, long long& micro);

struct Range {
    bool inside; // @: alert inside the range
    bool hasLow; // false: minus infinity (~)
    long long low;
    bool hasHigh; // false: plus infinity
    long long high;
};

// The plugins' range syntax: [@][LOW:]HIGH, LOW ~ for minus infinity, an empty LOW 0, an empty
// HIGH after a colon plus infinity; false for a text that is no range.
bool ParseRange(const char* text, Range& range);

// Whether the value (millionths) raises the range's alert; an empty range never alerts.
bool Alerts(const char* text, long long value);

#endif
