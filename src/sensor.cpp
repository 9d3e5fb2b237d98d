#include "sensor.h"

#include <math.h>
#include <stdlib.h>

#include "comm.h"

namespace {

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What could continue or repeat a number: the cut or garbled middle of a value, never a unit.
bool BelongsToNumber(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ',' || (c < 0x20 && c != '\t') || c == 0x7f;
}

} // namespace

AnswerKind ParseAnswer(const unsigned char* text, int length, float* value) {
    int at = 0;
    while (at < length && IsBlank(text[at])) {
        ++at;
    }
    const char* start = (const char*)text + at;
    char* end = nullptr;
    double number = strtod(start, &end);
    if (end == start) {
        // Nothing but what may begin a number ("", "-", "+.") means the rest is still on the way.
        int rest = at;
        if (rest < length && (text[rest] == '+' || text[rest] == '-')) {
            ++rest;
        }
        if (rest < length && text[rest] == '.') {
            ++rest;
        }
        return rest == length ? KAnswerIncomplete : KAnswerInvalid;
    }
    for (int i = (int)(end - (const char*)text); i < length; ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            float single = (float)number;
            if (!isfinite(single)) {
                return KAnswerInvalid;
            }
            *value = single;
            return KAnswerReading;
        }
        if (BelongsToNumber(text[i])) {
            return KAnswerInvalid;
        }
    }
    return KAnswerIncomplete;
}

ExchangeResult SensorExchange(CSerial& port, const char* command, float* reading) {
    static const unsigned char KLineFeed = '\n';
    unsigned char reply[128];
    // The line feed ends any half line the sensor may hold; the purge drops whatever is queued.
    port.Write(&KLineFeed, 1);
    port.Flush();
    if (port.Write((const unsigned char*)command, 3) < 0) {
        return KExchangeWriteFailed;
    }
    Sleep(1);
    int got = port.Read(reply, (int)sizeof reply - 1);
    if (got < 0) {
        return KExchangeReadFailed;
    }
    if (got == 0) {
        return KExchangeSilent;
    }
    reply[got] = '\0';
    switch (ParseAnswer(reply, got, reading)) {
    case KAnswerReading:
        return KExchangeReading;
    case KAnswerIncomplete:
        return KExchangeIncomplete;
    case KAnswerInvalid:
        break;
    }
    return KExchangeInvalid;
}
