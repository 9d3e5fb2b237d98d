// Time for the POSIX layer's reads and writes: the monotonic clock in nanoseconds, deadlines
// ("expired?", "time left?"), waiting on a descriptor until one, and when a ReadFile ends under
// its COMMTIMEOUTS.
#ifndef CLIMORA_POSIX_DEADLINE_H
#define CLIMORA_POSIX_DEADLINE_H

#include <stdint.h>

#include "wincomm.h"

typedef int64_t Nanos; // of CLOCK_MONOTONIC
const Nanos KNever = INT64_MAX;

Nanos Now();
// start plus ms milliseconds; KNever for waits beyond about 31 years ("no limit"), which keeps
// the arithmetic far from overflow.
Nanos AfterMs(Nanos start, uint64_t ms);
// Whether deadline has passed; KNever never does.
bool Expired(Nanos deadline);
// What is left until deadline, 0 once it has passed; KNever for KNever.
Nanos TimeLeft(Nanos deadline);

// Waits until fd is ready for events or deadline passes. The returned revents are 0 on time-out
// and on an interrupting signal (the caller looks at the clock again); -1 on a real failure.
int WaitFd(int fd, short events, Nanos deadline);

// When a read ends, from the time-outs and the size asked for.
struct ReadPlan {
    Nanos deadline;    // the total time-out, or KNever
    Nanos interval;    // longest gap after a byte, or KNever
    bool endOnAnyByte; // return as soon as anything has arrived
};

ReadPlan PlanRead(const COMMTIMEOUTS* timeouts, DWORD toRead, Nanos start);
// The deadline of a read that holds count bytes, the last of them taken at lastByte: the total
// time-out, or the interval after the last byte when that comes first.
Nanos ReadDeadline(const ReadPlan& plan, DWORD count, Nanos lastByte);

// How long a write may wait without the port taking a byte before it fails: 300 ms plus what
// the line needs to send the kernel's whole output queue (4096 bytes, the most a driver holds
// before it lets a writer in again) at bitsPerSecond (0: rate unknown, the 300 ms alone). A
// write that goes on at line speed never comes near it.
Nanos WriteStallLimit(DWORD bitsPerSecond);

#endif
