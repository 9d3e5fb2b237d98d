"""The repeat of a run that missed its timing. climora waits one millisecond for an answer; on a
loaded machine the simulator (or the kernel's pty worker) may not run within that time, which is
indistinguishable from a silent sensor or a slow line. Such a run is repeated, never judged by
another number; a fault that is not about timing fails every attempt."""

import time

# Runs of a case whose only fault is a late answer. Between them the driver waits, longer each
# time, so that a burst of load on the machine can pass instead of spoiling every attempt.
ATTEMPTS = 10


def attempts(count=ATTEMPTS):
    """Yields 0, 1, ... count - 1 for the runs of a case, waiting before each repeat: 50 ms,
    doubling up to 2 s. A late answer means that something else had the processors; give it
    time to end."""
    for attempt in range(max(1, count)):
        if attempt:
            time.sleep(min(2.0, 0.05 * 2 ** (attempt - 1)))
        yield attempt


def run_settled(name, run_once, judge, late, count=ATTEMPTS):
    """Runs run_once() until judge(result) finds no problem or late(result) says the problems
    are not a missed timing; returns the last problems and how many runs were repeated."""
    retried = 0
    problems = []
    for _ in attempts(count):
        result = run_once()
        problems = judge(result)
        if not problems or not late(result):
            break
        retried += 1
        print("late answer in %s: %r; running it again" % (name, result[1]))
    return problems, retried
