#!/usr/bin/env python3
"""The end-to-end cases of tests/e2e, run against climora.exe under Wine.

Takes the options of tests/e2e/e2e.py. The cases are those of tests/e2e/cases.py, with the places
where Wine's serial API on a pseudo-terminal behaves differently from climora's POSIX layer
stated below, plus cases of the Windows build's own (group "wine"):

    e2e_wine.py --sim build-winsim/tools/climora-sim --crlf --workdir build-win/work \\
        --climora "tests/win/wine-run --root build-win/wine -- build-win/climora.exe"
"""

import dataclasses
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import cases  # noqa: E402
import e2e  # noqa: E402
from cases import Case, T, V, sent  # noqa: E402


def find(name):
    for case in cases.CASES:
        if case.name == name:
            return case
    sys.exit("e2e_wine: cases.py has no case %r any more; update the Wine differences" % name)


def accept_also(name, *outputs):
    case = find(name)
    case.out = (case.out if isinstance(case.out, tuple) else (case.out,)) + outputs


# A port held by another program opens all the same under Wine: Wine neither sees the lock a
# Linux program holds on the device (which climora's POSIX layer honours) nor enforces share
# mode 0 on a serial port (serial_wine_test shows that), so climora.exe reads as usual.
for name, out in [("failure/port-held", T), ("failure/port-held-verbose", V + T)]:
    case = find(name)
    case.out, case.status, case.log = out, 0, sent("GT")

# When the sensor hangs up after the command went out, Wine's ReadFile succeeds with no bytes
# (a pty whose other side is gone reads as end of file), where the POSIX layer reports a read
# failure: climora.exe then says "no response". Quiet, both print "NaN".
accept_also("failure/hangup-before-command-verbose", V + "ERROR: No response.\n")
accept_also("failure/hangup-between-commands-verbose", V + T + "ERROR: No response.\n")

# A hang-up while climora.exe waits for the answer: Wine reads end of file as no data.
accept_also("failure/hangup-during-read-verbose", V + "ERROR: No response.\n")

# The reason line gives Wine's words for the Windows code, and no path: Wine resolves COM names
# itself. Its words for the codes it reports here: a COM name whose link leads nowhere is "File
# not found"; COM1, a directory in the tests' prefix, "Access denied"; a write on a pty whose
# other side hung up, "Not ready" (the device went away).
NO_COM = (r"climora: COM%d: File not found; the COM numbers in use show in the Device Manager, "
          r"under Ports \(COM & LPT\)")
COM1 = r"climora: COM1: Access denied; another program may have the port open, or you may not use it"
GONE = (r"climora: COM3: Not ready; the device went away \(unplugged, switched off, or the line "
        r"hung up\)")
for name, err in [
    ("failure/no-such-port-verbose", NO_COM % 3),
    ("failure/other-port-number-verbose", NO_COM % 4),
    ("failure/device-path-verbose", COM1),
    ("failure/empty-device-verbose", COM1),
    ("failure/hangup-before-command-verbose", GONE),
    ("failure/hangup-between-commands-verbose", GONE),
]:
    find(name).err = err

# wine-run binds the simulator's pty into a /dev of its own, where the mode cleared on the
# runner's node does not reach: a user without permission on the node is a Linux case only.
cases.CASES[:] = [c for c in cases.CASES
                  if not c.name.startswith("failure/node-without-permission")]

# Wine's SetCommState sets IGNBRK (a break is dropped) and leaves IXANY as it found it, so the
# line is not raw in cfmakeraw's sense. Neither changes the data while IXON is off; every
# setting that does is still checked.
settings = find("line/settings").settings
for name in ("raw", "ixany"):
    del settings[name]
settings.update({"brkint": "off", "parmrk": "off", "iexten": "off", "echonl": "off"})

# COM1 is no port in the tests' Wine prefix, even when a /dev/ttyS0 exists (here the simulator
# bound there as a decoy): it must receive nothing under COM1 or under any other name.
for name, args, out in [
    ("com1-is-no-port", ["-v", "-d", "COM1"], V + "COM1: Error: Open Port\n"),
    ("com1-is-no-port-quiet", ["-a", "-d", "COM1"], "NaN\n"),
    ("com1-path-form-is-no-port", ["-v", "-d", "\\\\.\\COM1"], V + "\\\\.\\COM1: Error: Open Port\n"),
    ("ttyS0-has-no-other-name", ["-v", "-d", "COM2"], V + "COM2: Error: Open Port\n"),
]:
    cases.CASES.append(Case("wine/" + name, "wine", args, out, 1, com=1, log=b""))
# The lowest port that may be used.
cases.CASES.append(Case("wine/com2", "wine", ["-d", "COM2"], T, 0, com=2, log=sent("GT")))

# A command that the pty has not yet passed on to the simulator when climora.exe exits is lost:
# the exit-time PurgeComm with PURGE_TXABORT is a tcflush(TCOFLUSH) under Wine, which discards
# it. That happens only when the kernel delivers late (a busy machine), and climora.exe has then
# seen no answer to it, like a late answer. So a run whose only fault is a sensor log that lacks
# its last command is run again, as the driver does with late answers; a command that is never
# sent fails every attempt.
for name in ("run", "timing_miss", "check"):
    if not hasattr(e2e, name):
        sys.exit("e2e_wine: e2e.py has no %s() any more; update the retry of purged commands" % name)
last_result = [None]
driver_run, driver_timing_miss = e2e.run, e2e.timing_miss


def run_and_keep(*args, **kwargs):
    last_result[0] = driver_run(*args, **kwargs)
    return last_result[0]


def command_purged(case, banner, prog, crlf):
    result = last_result[0]
    log = result[3]
    if case.log is None or re.fullmatch(case.log, log):
        return False
    if not any(re.fullmatch(case.log, log + command) for command in (b"GT\n", b"GH\n")):
        return False
    return not e2e.check(dataclasses.replace(case, log=None), result, banner, prog, crlf)


def timing_miss_or_purged(case, out, banner, prog):
    return (driver_timing_miss(case, out, banner, prog)
            or command_purged(case, banner, prog, "--crlf" in sys.argv))


e2e.run, e2e.timing_miss = run_and_keep, timing_miss_or_purged

if __name__ == "__main__":
    sys.exit(e2e.main())
