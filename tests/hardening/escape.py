#!/usr/bin/env python3
"""Device texts that look like paths, end to end under strace.

    escape.py --sim SIM --climora CLIMORA --workdir DIR [--strace PATH] [--sanitized]

For each text, the only names climora looks at or opens besides the program's own libraries are
the user's and the system's port link of the port the naming rule gives and, where neither
exists, its /dev/ttyS node; and the port is reached. (The front end's side of the same rule, with
the scripted fake: escape_test.cpp.) Exit status: 0 passed, 1 failed, 77 skipped (no strace, or
no namespaces).
"""

import os
import re
import shutil
import sys

from climora_test.retry import attempts
from climora_test.simulator import SKIPPED, Simulator, parse_arguments
from climora_test.texts import T


ESCAPES = [
    # device text, the port number the naming rule gives, the user's port links
    ("..\\..\\etc\\passwd", 1, {}),
    ("../../etc/passwd", 1, {}),
    ("/etc/passwd", 1, {}),
    ("/dev/ttyS2", 1, {}),
    ("COM3/../../x", 3, {}),
    ("\\\\.\\COM3\\..\\x", 3, {}),
    ("/tmp/COM5", 5, {}),
    ("COM99/..", 99, {}),
    ("/" * 4000 + "COM7", 1, {}),
    ("." * 58 + "COM7" + "x" * 4000, 7, {}),
    # Through a link: the link is looked at, then what it leads to, then it is opened (the
    # kernel follows it).
    ("../COM6/../../etc/passwd", 6, {"com6": "/dev/ttyS2"}),
    ("/dev/ttyUSB0", 1, {"com1": "/dev/ttyS2"}),
]

# Calls that take a file name, as strace writes them: open(...), openat(AT_FDCWD, ...),
# newfstatat(AT_FDCWD, ...), statx(AT_FDCWD, ...), lstat(...).
NAMED = re.compile(r'^(?:\d+ +)?(\w+)\((?:[A-Z_]+, )?"([^"]*)"')
LIBRARIES = re.compile(r"^(/etc/ld\.so\.(cache|preload)|/(usr/)?lib(32|64|x32)?/.*)$")


def expected_paths(workdir, com, links):
    """The names climora may look at or open, in order: the user's port directory (whose owner
    decides whether its links count) and its entry comN (the run's own XDG_CONFIG_HOME, see
    climora_test.simulator.user_environment), then, where the user has none, the system's, and
    the node /dev/ttyS(N-1), which the simulator's port is when the port number is its."""
    ports = os.path.join(os.path.abspath(workdir), "config", "climora", "ports")
    user = os.path.join(ports, "com%d" % com)
    if "com%d" % com in links:
        return [ports, user, user, user]
    return [ports, user, "/etc/climora/ports/com%d" % com, "/dev/ttyS%d" % (com - 1)]


def add_options(parser):
    parser.add_argument("--strace", default=shutil.which("strace"))
    parser.add_argument("--sanitized", action="store_true",
                        help="the binary carries sanitizers (they read /proc/self)")


def main():
    options = parse_arguments(__doc__, add_options)
    if not options.strace:
        print("skipped: strace is not installed (Debian package strace)")
        return SKIPPED
    if options.sanitized:
        # LeakSanitizer cannot work under ptrace; the other checks stay on.
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    sim = Simulator(options.sim, timeout=120)
    sim.banner([options.climora], options.workdir)
    failures = 0
    trace = os.path.join(options.workdir, "strace.log")
    for device, com, links in ESCAPES:
        # The simulator's port is the one the text names, or the link's target.
        port_com = 3 if links else com
        command = [options.strace, "-f", "-qq", "-o", trace,
                   "-e", "trace=open,openat,openat2,creat,%%stat", options.climora, "-d", device]
        for _ in attempts():
            status, out, err, _, _ = sim.run(command, [], port_com, options.workdir, links)
            if out != b"NaN\n":
                break
        named = []
        with open(trace) as lines:
            for line in lines:
                match = NAMED.match(line)
                if match and not LIBRARIES.match(match.group(2)) and not (
                        options.sanitized and match.group(2).startswith("/proc/self/")):
                    named.append(match.group(2))
        expected = expected_paths(options.workdir, com, links)
        problems = []
        if out != T.encode() or status != 0:
            problems.append("printed %r, status %d: the port was not reached" % (out, status))
        if named != expected:
            problems.append("looked at and opened %s, expected %s" % (named, expected))
        shown = device if len(device) < 40 else device[:20] + "...(%d)" % len(device)
        if problems:
            failures += 1
            print("FAIL %r: %s" % (shown, "; ".join(problems)))
        else:
            config = os.path.join(os.path.abspath(options.workdir), "config")
            print("ok   %-32r looked at and opened only %s" % (
                shown, ", ".join(p.replace(config, "$XDG_CONFIG_HOME") for p in expected)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
