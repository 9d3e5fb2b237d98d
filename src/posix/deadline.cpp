/*
 * Turns the monotonic clock and Windows-style time-outs into absolute nanosecond deadlines, with
 * KNever as the limit that never passes. PlanRead fixes a read's deadlines once from COMMTIMEOUTS,
 * and ReadDeadline narrows them after each byte. WaitFd blocks on one descriptor until the current
 * deadline.
 */
#include "deadline.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

namespace {

const Nanos KNanosPerMilli = 1000000;
// 10^12 ms is 10^18 ns, so start plus the longest wait stays below INT64_MAX.
const uint64_t KLongestWaitMs = 1000000000000ull;

} // namespace

Nanos Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (Nanos)now.tv_sec * 1000000000 + now.tv_nsec;
}

Nanos AfterMs(Nanos start, uint64_t ms) {
    return ms > KLongestWaitMs ? KNever : start + (Nanos)ms * KNanosPerMilli;
}

bool Expired(Nanos deadline) {
    return deadline != KNever && Now() >= deadline;
}

Nanos TimeLeft(Nanos deadline) {
    if (deadline == KNever) {
        return KNever;
    }
    Nanos left = deadline - Now();
    return left > 0 ? left : 0;
}

int WaitFd(int fd, short events, Nanos deadline) {
    pollfd watch;
    watch.fd = fd;
    watch.events = events;
    watch.revents = 0;
    int ready;
    Nanos left = TimeLeft(deadline);
    if (left == KNever) {
        // A timeout of -1 makes poll wait with no limit.
        ready = poll(&watch, 1, -1);
    } else {
#ifdef __linux__
        timespec wait;
        // ppoll takes the remaining nanoseconds exactly, with no rounding to milliseconds.
        wait.tv_sec = (time_t)(left / 1000000000);
        wait.tv_nsec = (long)(left % 1000000000);
        ready = ppoll(&watch, 1, &wait, nullptr);
#else
        // Rounded up, so that a wait never ends before its deadline.
        Nanos ms = (left + KNanosPerMilli - 1) / KNanosPerMilli;
        ready = poll(&watch, 1, ms > INT32_MAX ? INT32_MAX : (int)ms);
#endif
    }
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready == 0 ? 0 : watch.revents;
}

ReadPlan PlanRead(const COMMTIMEOUTS* t, DWORD toRead, Nanos start) {
    ReadPlan plan;
    plan.deadline = KNever;
    plan.interval = KNever;
    plan.endOnAnyByte = false;
    DWORD interval = t->ReadIntervalTimeout;
    DWORD multiplier = t->ReadTotalTimeoutMultiplier;
    DWORD constant = t->ReadTotalTimeoutConstant;
    if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
        plan.deadline = start; // what is there already, at once
        return plan;
    }
    if (interval == MAXDWORD && multiplier == MAXDWORD && constant > 0 && constant < MAXDWORD) {
        plan.deadline = AfterMs(start, constant); // the first bytes, or nothing after constant
        plan.endOnAnyByte = true;
        return plan;
    }
    // For example, multiplier 10, toRead 100 and constant 50 give a deadline 1050 ms after start;
    // all three at 0 give no total deadline.
    uint64_t total = (uint64_t)multiplier * toRead + constant; // cannot overflow 64 bits
    if (total > 0) {
        plan.deadline = AfterMs(start, total);
    }
    if (interval > 0) {
        // With start 0 this is a length of time, not a point on the clock; ReadDeadline adds it to
        // lastByte.
        plan.interval = AfterMs(0, interval);
    }
    return plan;
}

Nanos ReadDeadline(const ReadPlan& plan, DWORD count, Nanos lastByte) {
    // The gap limit applies only once a byte has arrived, and only when it ends before the total
    // deadline.
    if (count > 0 && plan.interval != KNever && lastByte + plan.interval < plan.deadline) {
        return lastByte + plan.interval;
    }
    return plan.deadline;
}

Nanos WriteStallLimit(DWORD bitsPerSecond) {
    const Nanos KBase = 300 * KNanosPerMilli;
    const uint64_t KQueueBits = 4096 * 10; // start, 8 data bits, stop
    if (bitsPerSecond == 0) {
        return KBase;
    }
    // For example, at 9600 bit/s this is 300 ms plus 40960 / 9600 s, about 4.57 s in all.
    return KBase + (Nanos)(KQueueBits * 1000000000ull / bitsPerSecond);
}
