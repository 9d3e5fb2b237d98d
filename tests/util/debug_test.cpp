// The trace writes whole lines to standard output: prefix, text, newline.
#include "debug.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdio.h>
#include <string>

namespace {

// Redirects standard output while action runs and returns all it wrote; each call starts and
// collects its own capture, so captures never nest.
std::string Capture(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// The three bytes cover zero, a line feed and the highest value, so the hex cases check zero
// padding and upper-case digits.
const unsigned char KThreeBytes[] = {0x00, 0x0A, 0xFF};
const unsigned char KFourBytes[] = {0x01, 0x02, 0x03, 0x04};

// name labels a failing case; expected is the exact captured text, compared whole.
struct TraceCase {
    const char* name;
    std::function<void()> action;
    const char* expected;
};

TEST(DebugTrace, WritesExactLines) {
    const TraceCase cases[] = {
        {"plain text follows the prefix", [] { DebugPrintf("ready"); }, "[DEBUG]ready\n"},
        {"arguments passed through", [] { DebugPrintf("%s=%d %05.2f %c", "t", -3, 3.14159, 'x'); },
         "[DEBUG]t=-3 03.14 x\n"},
        {"percent sign", [] { DebugPrintf("100%%"); }, "[DEBUG]100%\n"},
        {"empty text", [] { DebugPrintf("%s", ""); }, "[DEBUG]\n"},
        {"own newline then an empty line", [] { DebugPrintf("line\n"); }, "[DEBUG]line\n\n"},
        {"hex count 0, null pointer", [] { DebugHex2String(nullptr, 0); }, "[DEBUG]\n"},
        {"hex negative count, null pointer", [] { DebugHex2String(nullptr, -5); }, "[DEBUG]\n"},
        {"hex upper case, blank after each byte", [] { DebugHex2String(KThreeBytes, 3); },
         "[DEBUG]00 0A FF \n"},
        {"hex shows only count bytes", [] { DebugHex2String(KFourBytes, 2); }, "[DEBUG]01 02 \n"},
        {"hooks print nothing",
         [] {
             // Each hook is called twice, so repeated calls must also print nothing.
             DebugInit();
             DebugInit();
             DebugExit();
             DebugExit();
         },
         ""},
    };
    for (const TraceCase& c : cases) {
        EXPECT_EQ(Capture(c.action), c.expected) << c.name;
    }
}

TEST(DebugTrace, LongOutputStaysOnOneLine) {
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    const std::string dump = Capture([&] { DebugHex2String(bytes, 256); });
    // 7 prefix characters, three characters per byte ("XX "), one newline: 7 + 768 + 1 = 776.
    ASSERT_EQ(dump.size(), 7u + 3u * 256u + 1u);
    // The only line feed is the final character, so the dump is never broken into several lines.
    EXPECT_EQ(dump.find('\n'), dump.size() - 1);
    EXPECT_EQ(dump.compare(0, 13, "[DEBUG]00 01 "), 0);
    // Bytes at and above 0x80 must print as two hex digits like the others.
    EXPECT_NE(dump.find(" 7E 7F 80 81 "), std::string::npos);
    EXPECT_EQ(dump.compare(dump.size() - 7, 7, "FE FF \n"), 0);

    // A long caller text is handed on whole.
    const std::string text(5000, 'z');
    EXPECT_EQ(Capture([&] { DebugPrintf("%s", text.c_str()); }), "[DEBUG]" + text + "\n");
}

// The expected text shows the trace sharing one stream with printf, puts and putchar in call
// order; after putchar's lone x the next prefix follows directly.
TEST(DebugTrace, KeepsOrderWithOtherOutput) {
    const std::string out = Capture([] {
        printf("23.45\n");
        DebugPrintf("sent %d bytes", 3);
        puts("NaN");
        DebugHex2String(KThreeBytes, 1);
        putchar('x');
        DebugPrintf("end");
    });
    EXPECT_EQ(out, "23.45\n[DEBUG]sent 3 bytes\nNaN\n[DEBUG]00 \nx[DEBUG]end\n");
}

} // namespace
