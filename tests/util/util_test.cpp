// Tick arithmetic and date texts. Dates are checked in fixed time zones set inside the test.
#include "util.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>

namespace {

TEST(Tick, FromTimeTruncatesAndWraps) {
    const struct {
        int64_t seconds;
        int64_t microseconds;
        uint32_t tick;
    } cases[] = {
        {0, 0, 0u},
        {2, 999999, 2999u}, // truncated, not rounded
        {2, 999, 2000u},
        {4294967, 295999, 4294967295u}, // last tick before the wrap
        {4294967, 296000, 0u},          // 2^32 ms
        {4294967, 312000, 16u},
        {1700000000, 123456, 3487918203u}, // low 32 bits of 1700000000123
        {-1, 0, 4294966296u},              // a clock before the epoch stays modular
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TickFromTime(c.seconds, c.microseconds), c.tick)
            << c.seconds << " s " << c.microseconds << " us";
    }
}

TEST(Tick, DifferenceIsModular) {
    const struct {
        uint32_t start;
        uint32_t now;
        uint32_t elapsed;
    } cases[] = {
        {0u, 0u, 0u},
        {100u, 350u, 250u},
        {0xFFFFFFF0u, 16u, 32u},        // 16 ms before the wrap to 16 after
        {5u, 4u, 0xFFFFFFFFu},          // clock set back: close to 2^32, never negative
        {0u, 0xFFFFFFFFu, 0xFFFFFFFFu}, // the longest interval that can be told
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TickDifference(c.start, c.now), c.elapsed) << c.start << " -> " << c.now;
    }
}

TEST(Tick, FollowsTheWallClock) {
    const time_t before = time(nullptr);
    const uint32_t tick = GetTick();
    const time_t after = time(nullptr);
    // time() may lag the finer clock by a moment, hence the second of slack on both sides.
    const uint32_t low = TickFromTime(static_cast<int64_t>(before) - 1, 0);
    const uint32_t high = TickFromTime(static_cast<int64_t>(after) + 2, 0);
    EXPECT_LE(TickDifference(low, tick), TickDifference(low, high));

    const uint32_t start = GetTick();
    EXPECT_LT(TickElapsed(start), 60000u); // small, not a wrapped-around negative
    EXPECT_GE(TickElapsed(start - 1000u), 1000u);
    EXPECT_LT(TickElapsed(start - 1000u), 61000u);
    EXPECT_GE(TickElapsed(start + 1000u), 0xFFFFFFFFu - 1000u); // a start in the future
}

// Sets TZ for the test and restores the earlier setting afterwards.
class DateText : public testing::Test {
  protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) {
            oldZone_ = old;
        }
        SetZone("UTC0");
    }
    void TearDown() override {
        if (hadZone_) {
            SetZone(oldZone_.c_str());
        } else {
            SetZone(nullptr);
        }
    }
    static void SetZone(const char* zone) {
#ifdef _WIN32
        const std::string setting = std::string("TZ=") + (zone != nullptr ? zone : "");
        _putenv(setting.c_str());
        _tzset();
#else
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }

  private:
    bool hadZone_ = false;
    std::string oldZone_;
};

const int32_t K20010307At090559 = 983955959;
const int32_t K20011231At235959 = 1009843199;

TEST_F(DateText, LongAndShortForms) {
    const struct {
        int32_t value;
        int withYear;
        const char* text;
        bool outsideWindowsRange; // _localtime32 may give no result: before 1970 or after
                                  // 2038-01-18 23:59:59 UTC
    } cases[] = {
        {0, 1, "JAN-01-1970 00:00", false},
        {0, 0, "JAN-01 00:00", false},
        {K20010307At090559, 1, "MAR-07-2001 09:05", false},
        {K20010307At090559, 0, "MAR-07 09:05", false},
        {K20011231At235959, 0, "DEC-31 23:59", false}, // seconds dropped, not rounded
        {K20011231At235959, 1, "DEC-31-2001 23:59", false},
        {K20011231At235959 + 1, 7, "JAN-01-2002 00:00", false}, // any non-zero flag
        {INT32_MAX, 1, "JAN-19-2038 03:14", true},
        {INT32_MIN, 1, "DEC-13-1901 20:45", true},
    };
    for (const auto& c : cases) {
        char text[32];
        memset(text, '#', sizeof text);
        GenDateString(text, c.value, 18, c.withYear);
#ifdef _WIN32
        if (c.outsideWindowsRange && text[0] == '\0') {
            continue; // the documented empty text when there is no local time
        }
#endif
        EXPECT_STREQ(text, c.text) << c.value;
    }
}

TEST_F(DateText, FollowsTheTimeZone) {
    const struct {
        const char* zone;
        const char* text;
    } cases[] = {
        {"UTC0", "MAR-07-2001 09:05"},
        {"EST5", "MAR-07-2001 04:05"},
        {"JST-9", "MAR-07-2001 18:05"},
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        char text[18];
        GenDateString(text, K20010307At090559, sizeof text, 1);
        EXPECT_STREQ(text, c.text) << c.zone;
    }
}

// Writes into a buffer of guard bytes and checks the text and that nothing lies past capacity.
TEST_F(DateText, NeverWritesPastCapacity) {
    const struct {
        int capacity;
        int withYear;
        const char* text; // null: nothing at all is written
    } cases[] = {
        {18, 1, "MAR-07-2001 09:05"},
        {13, 0, "MAR-07 09:05"},
        {17, 1, "MAR-07-2001 09:0"},
        {12, 0, "MAR-07 09:0"},
        {8, 1, "MAR-07-"},
        {2, 1, "M"},
        {1, 0, ""},
        {0, 1, nullptr},
        {-1, 1, nullptr},
    };
    const char KGuard = '#';
    for (const auto& c : cases) {
        char buffer[32];
        memset(buffer, KGuard, sizeof buffer);
        GenDateString(buffer, K20010307At090559, c.capacity, c.withYear);
        const int firstUntouched = c.capacity > 0 ? c.capacity : 0;
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text) << "capacity " << c.capacity;
        }
        for (int i = firstUntouched; i < static_cast<int>(sizeof buffer); ++i) {
            ASSERT_EQ(buffer[i], KGuard) << "capacity " << c.capacity << ", byte " << i;
        }
    }
    GenDateString(nullptr, K20010307At090559, 0, 1); // nothing to write, nothing touched
}

// The formatting step on its own: a missing or unusable local time gives the empty text.
TEST(DateTextFormat, UnusableLocalTimeGivesEmptyText) {
    struct tm valid;
    memset(&valid, 0, sizeof valid);
    valid.tm_year = 101;
    valid.tm_mon = 11;
    valid.tm_mday = 31;
    valid.tm_hour = 23;
    valid.tm_min = 59;

    struct tm monthTooHigh = valid;
    monthTooHigh.tm_mon = 12;
    struct tm monthNegative = valid;
    monthNegative.tm_mon = -1;
    struct tm yearTooLarge = valid;
    yearTooLarge.tm_year = INT_MAX;

    const struct {
        const char* name;
        const struct tm* local;
        int capacity;
        const char* text;
    } cases[] = {
        {"valid", &valid, 18, "DEC-31-2001 23:59"},
        {"no conversion result", nullptr, 18, ""},
        {"no conversion result, capacity 1", nullptr, 1, ""},
        {"month 12", &monthTooHigh, 18, ""},
        {"month -1", &monthNegative, 18, ""},
        {"year beyond int", &yearTooLarge, 18, ""},
    };
    for (const auto& c : cases) {
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        FormatDateText(buffer, c.local, c.capacity, 1);
        EXPECT_STREQ(buffer, c.text) << c.name;
        EXPECT_EQ(buffer[c.capacity], '#') << c.name;
    }

    char untouched = '#';
    FormatDateText(&untouched, nullptr, 0, 1);
    EXPECT_EQ(untouched, '#');
}

} // namespace
