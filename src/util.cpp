#include "util.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

namespace {

// Indexed by tm_mon (0 is January).
const char* const KStrMonth[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const int KMonthCount = static_cast<int>(sizeof(KStrMonth) / sizeof(KStrMonth[0]));

} // namespace

const char* FileNameOnly(const char* path) {
    for (size_t i = strlen(path); i > 0; --i) {
        if (path[i] == '\\' || path[i] == '/') {
            return path + i + 1;
        }
    }
    return path;
}

uint32_t TickFromTime(int64_t seconds, int64_t microseconds) {
    // Unsigned 64-bit arithmetic wraps without undefined behaviour, also for a clock before the
    // epoch, and its low 32 bits are the sum modulo 2^32.
    uint64_t ms =
        static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(microseconds / 1000);
    return static_cast<uint32_t>(ms);
}

uint32_t TickDifference(uint32_t start, uint32_t now) {
    return static_cast<uint32_t>(now - start);
}

uint32_t GetTick() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return TickFromTime(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_usec));
}

uint32_t TickElapsed(uint32_t start) {
    return TickDifference(start, GetTick());
}

void FormatDateText(char* dest, const struct tm* local, int capacity, int withYear) {
    if (dest == nullptr || capacity <= 0) {
        return;
    }
    // A month outside the table, or a year that does not fit an int, cannot be shown.
    if (local == nullptr || local->tm_mon < 0 || local->tm_mon >= KMonthCount ||
        local->tm_year > INT_MAX - 1900) {
        dest[0] = '\0';
        return;
    }
    const size_t size = static_cast<size_t>(capacity);
    const char* month = KStrMonth[local->tm_mon];
    // snprintf cuts a text that is too long and still terminates it inside size.
    if (withYear) {
        snprintf(dest, size, "%s-%02d-%04d %02d:%02d", month, local->tm_mday, local->tm_year + 1900,
                 local->tm_hour, local->tm_min);
    } else {
        snprintf(dest, size, "%s-%02d %02d:%02d", month, local->tm_mday, local->tm_hour,
                 local->tm_min);
    }
}

void GenDateString(char* dest, int32_t timeValue, int capacity, int withYear) {
    if (dest == nullptr || capacity <= 0) {
        return;
    }
#ifdef _WIN32
    // _localtime32 hands back a shared buffer: copy it whole before anything else can reuse it.
    // It fails (null) for times it cannot represent, such as those before 1970.
    __time32_t value = timeValue;
    const struct tm* shared = _localtime32(&value);
    if (shared == nullptr) {
        FormatDateText(dest, nullptr, capacity, withYear);
        return;
    }
    struct tm local = *shared;
#else
    time_t value = static_cast<time_t>(timeValue);
    struct tm local;
    if (localtime_r(&value, &local) == nullptr) {
        FormatDateText(dest, nullptr, capacity, withYear);
        return;
    }
#endif
    FormatDateText(dest, &local, capacity, withYear);
}
