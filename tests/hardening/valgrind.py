#!/usr/bin/env python3
"""memcheck over whole runs of climora (a dynamically linked twin of the program) against the
simulated sensor.

    valgrind.py --sim SIM --climora CLIMORA --workdir DIR [--valgrind PATH]

Runs: a rejected command line, no such port, both readings, no answer, a hang-up. None may make
an invalid access or leak, and the port must be closed at exit; the heap allocations of each run
are reported. Exit status: 0 passed, 1 failed, 77 skipped (no valgrind, or no namespaces).
"""

import os
import re
import shutil
import sys

from climora_test.retry import attempts
from climora_test.simulator import SKIPPED, Simulator, parse_arguments
from climora_test.texts import H, NO_RESPONSE, READ_OR_WRITE, T, open_failed

OPEN_FAILED = open_failed("COM3")


def main():
    options = parse_arguments(__doc__, lambda parser: parser.add_argument(
        "--valgrind", default=shutil.which("valgrind")))
    if not options.valgrind:
        print("skipped: valgrind is not installed (Debian package valgrind)")
        return SKIPPED
    sim = Simulator(options.sim, timeout=120)
    banner = sim.banner([options.climora], options.workdir)
    va = ["-v", "-a", "-d", "COM3"]
    runs = [
        # name, port (None: no port at all), simulator options, arguments, allowed outputs
        ("rejected-command-line", None, [], ["--bogus"], None),
        ("no-such-port", None, [], va, (banner + OPEN_FAILED,)),
        ("both-readings", 3, [], va, (banner + T + H,)),
        ("no-response", 3, ["--silent", "all"], va, (banner + NO_RESPONSE,)),
        ("hang-up", 3, ["--hangup-after", "1"], va, tuple(banner + T + e for e in READ_OR_WRITE)),
    ]
    failures = 0
    for name, com, sim_options, args, allowed in runs:
        log = os.path.join(options.workdir, "memcheck-%s.log" % name)
        command = [options.valgrind, "--log-file=" + log, "--error-exitcode=99",
                   "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                   "--track-fds=yes", options.climora] + args
        for _ in attempts():
            status, out, err, _, _ = sim.run(command, sim_options, com, options.workdir)
            text = out.decode("latin-1")
            if allowed is None or text in allowed or NO_RESPONSE not in text:
                break
            print("late answer under valgrind in %s; running it again" % name)
        with open(log) as log_file:
            report = log_file.read()
        problems = []
        if allowed is None:
            if status != 1 or not text.startswith(banner) or "\nUsage: " not in text:
                problems.append("printed %r, status %d" % (text, status))
        elif text not in allowed or status != 1 - (text == banner + T + H):
            problems.append("printed %r, status %d" % (text, status))
        errors = re.search(r"ERROR SUMMARY: (\d+) errors", report)
        if status == 99 or not errors or errors.group(1) != "0":
            problems.append("memcheck found errors")
        if "in use at exit: 0 bytes in 0 blocks" not in report:
            problems.append("heap blocks left at exit")
        descriptors = report[report.find("FILE DESCRIPTORS"):]
        if "/dev/ttyS" in descriptors:
            problems.append("the port is still open at exit")
        usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes",
                          report)
        allocations = ("%s allocation(s), %s bytes" % (usage.group(1), usage.group(3))
                       if usage else "no heap summary")
        if problems:
            failures += 1
            print("FAIL %s: %s (log %s)" % (name, "; ".join(problems), log))
            print(report)
        else:
            print("ok   %-22s no errors, no leaks, port closed; %s" % (name, allocations))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
