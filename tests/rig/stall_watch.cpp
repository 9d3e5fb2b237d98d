// Inside the rig's guest: the moments when the guest did not run on time. At the highest
// real-time priority it sleeps until every second millisecond and, for every wake-up that came
// more than half a millisecond late, writes a line "FROM TO" (CLOCK_MONOTONIC seconds) to
// standard output: the guest was held up in between, by the host not running QEMU (its load) or
// by the guest's own kernel. guest_tests.py discounts these from the waits of the runs it times.
// Ends on SIGTERM.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

const long KPeriodNs = 2000000;
const long KLateNs = 500000;

volatile sig_atomic_t gStop = 0;

void OnStop(int) {
    gStop = 1;
}

long long Ns(const timespec& t) {
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

timespec FromNs(long long ns) {
    timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return t;
}

} // namespace

int main() {
    sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        fprintf(stderr, "stall_watch: no real-time priority: %s\n", strerror(errno));
        return 2;
    }
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long due = Ns(now);
    while (!gStop) {
        due += KPeriodNs;
        timespec wake = FromNs(due);
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
            continue;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (Ns(now) - due > KLateNs) {
            printf("%.6f %.6f\n", due / 1e9, Ns(now) / 1e9);
            fflush(stdout);
            due = Ns(now);
        }
    }
    return 0;
}
