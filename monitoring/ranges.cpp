// Exact decimal numbers and ranges for check_climora (ranges.h).
#include "ranges.h"

#include <string.h>

namespace {

bool Is(Slice slice, const char* text) {
    return slice.length == strlen(text) && memcmp(slice.text, text, slice.length) == 0;
}

} // namespace

Slice SliceOf(const char* text) {
    return Slice{text, strlen(text)};
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A number in millionths: an optional sign, up to 12 digits, and optionally a point and up to 6
// decimals ("-5", "30", "22.5", ".5", "5."); false for anything else.
bool ToMicro(Slice number, long long& micro) {
    bool negative = false;
    if (number.length > 0 && (number.text[0] == '-' || number.text[0] == '+')) {
        negative = number.text[0] == '-';
        ++number.text;
        --number.length;
    }
    if (number.length == 0 || Is(number, ".")) {
        return false;
    }
    size_t whole = 0;
    size_t fraction = 0;
    bool point = false;
    long long value = 0;
    for (size_t i = 0; i < number.length; ++i) {
        char c = number.text[i];
        if (c == '.' && !point) {
            point = true;
        } else if (!IsDigit(c)) {
            return false;
        } else {
            (point ? fraction : whole) += 1;
            value = value * 10 + (c - '0');
            if (whole > 12 || fraction > 6) {
                return false;
            }
        }
    }
    for (; fraction < 6; ++fraction) {
        value *= 10;
    }
    micro = negative ? -value : value;
    return true;
}

// The plugins' range syntax: [@][LOW:]HIGH, LOW ~ for minus infinity, an empty LOW 0, an empty
// HIGH after a colon plus infinity; false for a text that is no range.
bool ParseRange(const char* text, Range& range) {
    range = Range{text[0] == '@', true, 0, true, 0};
    Slice rest = SliceOf(text + (range.inside ? 1 : 0));
    const char* colon = (const char*)memchr(rest.text, ':', rest.length);
    Slice low = SliceOf("0");
    Slice high = rest;
    if (colon) {
        low = Slice{rest.text, (size_t)(colon - rest.text)};
        high = Slice{colon + 1, rest.length - low.length - 1};
        if (memchr(high.text, ':', high.length)) {
            return false;
        }
    }
    if (Is(low, "~")) {
        range.hasLow = false;
    } else if (low.length > 0 && !ToMicro(low, range.low)) {
        return false;
    }
    if (high.length == 0) {
        range.hasHigh = false;
        if (!colon) {
            return false; // "" and "@" are no range
        }
    } else if (!ToMicro(high, range.high)) {
        return false;
    }
    return !(range.hasLow && range.hasHigh && range.low > range.high);
}

// Whether the value (millionths) raises the range's alert; an empty range never alerts.
bool Alerts(const char* text, long long value) {
    Range range;
    if (text[0] == '\0' || !ParseRange(text, range)) {
        return false;
    }
    bool within = !(range.hasLow && value < range.low) && !(range.hasHigh && value > range.high);
    return within == range.inside;
}
