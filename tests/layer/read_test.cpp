// ReadFile under the time-outs: when a read ends and what it delivers, including hang-ups.
// Only lower bounds on time are tight (a read must not end early); upper bounds are generous,
// so that a loaded machine cannot make them fail.
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_pair.h"
#include "sensor.h"
#include "serial.h"

namespace {

// What the device does, in milliseconds from the start of the read; KBefore: before the read,
// which then starts 100 ms later, when the bytes are surely there.
const int KBefore = -1;

struct Step {
    int atMs;
    const char* bytes; // null: hang up (close the master)
};

struct ReadCase {
    const char* what;
    COMMTIMEOUTS timeouts;
    DWORD toRead;
    std::vector<Step> device;
    bool ok;
    const char* expected;
    double minMs; // the read may not end sooner...
    double maxMs; // ...and must end well before this
};

const DWORD M = MAXDWORD;

// clang-format off
const ReadCase KReadCases[] = {
    {"CSerial's time-outs, answer already there", ReadTimeouts(1, 0, 1), 127,
     {{KBefore, "23.45\r\n"}}, true, "23.45\r\n", 0, 200},
    {"CSerial's time-outs, no answer: about 1 ms", ReadTimeouts(1, 0, 1), 127,
     {}, true, "", 1, 200},
    {"interval ends the read at the first long gap", ReadTimeouts(300, 0, 0), 64,
     {{0, "ab"}, {30, "cd"}, {1500, "ef"}}, true, "abcd", 330, 1400},
    {"interval counts only from the first byte", ReadTimeouts(100, 0, 0), 64,
     {{400, "x"}, {2000, "y"}}, true, "x", 500, 1900},
    {"total is multiplier * n + constant", ReadTimeouts(0, 20, 100), 5,
     {}, true, "", 200, 2000},
    {"the full count ends the read at once", ReadTimeouts(0, 0, 5000), 4,
     {{0, "abcd"}, {100, "efgh"}}, true, "abcd", 0, 2500},
    {"the total cuts a trickle short", ReadTimeouts(0, 0, 300), 64,
     {{0, "a"}, {100, "b"}, {1500, "c"}}, true, "ab", 300, 1400},
    {"all zero waits for every byte", ReadTimeouts(0, 0, 0), 6,
     {{0, "ab"}, {200, "cd"}, {400, "ef"}}, true, "abcdef", 400, 3000},
    {"all zero, nothing asked: returns at once", ReadTimeouts(0, 0, 0), 0,
     {}, true, "", 0, 200},
    {"MAXDWORD interval alone: what is there, at once", ReadTimeouts(M, 0, 0), 64,
     {{KBefore, "hi"}}, true, "hi", 0, 200},
    {"MAXDWORD interval alone, nothing there", ReadTimeouts(M, 0, 0), 64,
     {}, true, "", 0, 200},
    {"MAXDWORD, MAXDWORD, constant: the first byte ends it", ReadTimeouts(M, M, 5000), 10,
     {{200, "q"}, {1000, "r"}}, true, "q", 200, 900},
    {"MAXDWORD, MAXDWORD, constant: nothing ends after the constant", ReadTimeouts(M, M, 250), 10,
     {}, true, "", 250, 2000},
    {"hang-up after bytes delivers them", ReadTimeouts(0, 0, 0), 10,
     {{0, "xy"}, {300, nullptr}}, true, "xy", 300, 2500},
    {"hang-up with nothing read fails", ReadTimeouts(0, 0, 0), 10,
     {{100, nullptr}}, false, "", 100, 2500},
    {"hang-up before a short read fails, it is no 'no data'", ReadTimeouts(1, 0, 1), 127,
     {{KBefore, nullptr}}, false, "", 0, 200},
};
// clang-format on

void Perform(PtyPair& pty, const Step& step) {
    if (step.bytes) {
        pty.Write(step.bytes);
    } else {
        pty.CloseMaster();
    }
}

struct ReadOutcome {
    BOOL ok;
    std::string bytes;
    double ms;
};

// Runs the device's steps on a thread of their own, timed from the moment the read starts, so
// that a read that ends on a device event cannot seem to end before it.
ReadOutcome RunRead(HANDLE h, PtyPair& pty, const ReadCase& c) {
    COMMTIMEOUTS timeouts = c.timeouts;
    SetCommTimeouts(h, &timeouts);
    bool before = false;
    for (const Step& step : c.device) {
        if (step.atMs == KBefore) {
            Perform(pty, step);
            before = true;
        }
    }
    if (before) {
        usleep(100 * 1000);
    }
    std::atomic<double> readStart(0);
    std::thread device([&] {
        while (readStart.load() == 0) {
            std::this_thread::yield();
        }
        for (const Step& step : c.device) {
            if (step.atMs == KBefore) {
                continue;
            }
            double wait = readStart.load() + step.atMs - NowMs();
            if (wait > 0) {
                usleep((useconds_t)(wait * 1000));
            }
            Perform(pty, step);
        }
    });
    std::string buffer(c.toRead + 1, '\0');
    DWORD got = 12345;
    double start = NowMs();
    readStart.store(start);
    BOOL ok = ReadFile(h, &buffer[0], c.toRead, &got, nullptr);
    double ms = NowMs() - start;
    device.join();
    buffer.resize(got <= c.toRead ? got : 0);
    return {ok, buffer, ms};
}

TEST(ReadFile, EndsAsTheTimeOutsSayAndDeliversWhatArrived) {
    for (const ReadCase& c : KReadCases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        HANDLE h = OpenLikeCSerial(pty.slavePath);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ReadOutcome r = RunRead(h, pty, c);
        EXPECT_EQ(r.ok, c.ok ? 1 : 0);
        EXPECT_EQ(r.bytes, c.expected);
        EXPECT_GE(r.ms, c.minMs);
        EXPECT_LT(r.ms, c.maxMs);
        if (pty.master < 0) {
            // After a hang-up every further read fails, also one that would wait for nothing.
            COMMTIMEOUTS t = ReadTimeouts(M, 0, 0);
            SetCommTimeouts(h, &t);
            char byte;
            DWORD got = 0;
            EXPECT_FALSE(ReadFile(h, &byte, 1, &got, nullptr));
        }
        CloseHandle(h);
    }
}

void OnAlarm(int) {}

// A signal arriving every millisecond neither fails a read nor stretches or restarts its
// time-out.
TEST(ReadFile, SignalsDoNotDisturbATimedRead) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE h = OpenLikeCSerial(pty.slavePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnAlarm; // no SA_RESTART: every wait is cut short
    struct sigaction previous;
    sigaction(SIGALRM, &action, &previous);
    itimerval every = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    ReadCase silent = {"", ReadTimeouts(0, 0, 200), 10, {}, true, "", 200, 2000};
    ReadOutcome quiet = RunRead(h, pty, silent);
    ReadCase gaps = {"", ReadTimeouts(100, 0, 0), 10, {{0, "ab"}, {20, "cd"}}, true, "", 0, 0};
    ReadOutcome pieces = RunRead(h, pty, gaps);

    itimerval stop = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.bytes, "");
    EXPECT_GE(quiet.ms, 200.0);
    EXPECT_LT(quiet.ms, 2000.0);
    EXPECT_TRUE(pieces.ok);
    EXPECT_EQ(pieces.bytes, "abcd");
    EXPECT_GE(pieces.ms, 100.0);
    EXPECT_LT(pieces.ms, 2000.0);
    CloseHandle(h);
}

// The figure that matters for climora: a read with CSerial's time-outs {1, 0, 1} that gets no
// answer. Printed, not asserted (beyond the generous bound above): timing depends on the load.
TEST(ReadFile, MeasureSilentReadWithCSerialTimeouts) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE h = OpenLikeCSerial(pty.slavePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const int KReads = 200;
    std::vector<double> reads;
    std::vector<double> exchanges; // Sleep(1) and the read, as the measurement run does
    unsigned char buffer[127];
    for (int i = 0; i < KReads; ++i) {
        DWORD got = 0;
        double start = NowMs();
        ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
        reads.push_back(NowMs() - start);
        ASSERT_EQ(got, 0u);
        start = NowMs();
        Sleep(1);
        ReadFile(h, buffer, sizeof buffer, &got, nullptr);
        exchanges.push_back(NowMs() - start);
    }
    std::sort(reads.begin(), reads.end());
    std::sort(exchanges.begin(), exchanges.end());
    printf("[ timing ] silent read {1,0,1}, %d reads: median %.3f ms, max %.3f ms\n", KReads,
           reads[KReads / 2], reads.back());
    printf("[ timing ] Sleep(1) + silent read: median %.3f ms, max %.3f ms\n",
           exchanges[KReads / 2], exchanges.back());
    RecordProperty("silent_read_median_us", (int)(reads[KReads / 2] * 1000));
    RecordProperty("silent_read_max_us", (int)(reads.back() * 1000));
    CloseHandle(h);
}

// A silent sensor's exchange (line feed, purge, command, Sleep(1), one read) ends soon after its
// window: a read that waited for more than it was given would slow every failed run down. Only
// the best of several attempts is judged, so that a busy machine cannot fail it.
TEST(ReadFile, ASilentExchangeEndsSoonAfterItsWindow) {
    const double KBoundMs = 50;
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CSerial port;
    port.handle = OpenLikeCSerial(pty.slavePath);
    ASSERT_NE(port.handle, INVALID_HANDLE_VALUE);
    double best = 1e9;
    for (int attempt = 0; attempt < 10 && best > KBoundMs; ++attempt) {
        float reading = 0;
        double start = NowMs();
        ASSERT_EQ(SensorExchange(port, KTemperatureCommand, &reading), KExchangeSilent);
        best = std::min(best, NowMs() - start);
    }
    EXPECT_LT(best, KBoundMs) << "the fastest silent exchange took " << best << " ms";
}

} // namespace
