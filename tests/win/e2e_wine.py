#!/usr/bin/env python3
"""The end-to-end cases against climora.exe under Wine.

Takes the options of tests/e2e/e2e.py (the driver is climora_test.e2e); the output's line ends
are CR LF here (msvcrt's text mode). The cases are those of climora_test.e2e_cases, with the
places where Wine's serial API on a pseudo-terminal behaves differently from climora's POSIX
layer stated below, plus cases of the Windows build's own (group "wine"):

    PYTHONPATH=tests/support e2e_wine.py --sim build-winsim/tools/climora-sim \\
        --workdir build-win/work \\
        --climora "tests/support/wine-run --root build-win/wine -- build-win/climora.exe"
"""

import copy
import dataclasses
import re
import sys

from climora_test import e2e, e2e_cases
from climora_test.e2e_cases import Case, T, V, sent


def wine_cases():
    """The case table as it holds under Wine: a copy, changed where Wine differs."""
    cases = copy.deepcopy(e2e_cases.CASES)

    def find(name):
        for case in cases:
            if case.name == name:
                return case
        sys.exit("e2e_wine: the case table has no case %r any more; update the Wine differences"
                 % name)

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

    # Wine's SetCommState sets IGNBRK (a break is dropped) and leaves IXANY as it found it, so the
    # line is not raw in cfmakeraw's sense. Neither changes the data while IXON is off; every
    # setting that does is still checked.
    settings = find("line/settings").settings
    for name in ("raw", "ixany"):
        del settings[name]
    settings.update({"brkint": "off", "parmrk": "off", "iexten": "off", "echonl": "off"})

    # A hang-up while climora.exe waits for the answer: Wine reads end of file as no data.
    accept_also("failure/hangup-during-read-verbose", V + "ERROR: No response.\n")

    # The reason line gives Wine's words for the Windows code, and no path: Wine resolves COM
    # names itself. Its words for the codes it reports here: a COM name whose link leads nowhere
    # is "File not found"; COM1, a directory in the tests' prefix, "Access denied"; a write on a
    # pty whose other side hung up, "Not ready" (the device went away).
    no_com = (r"climora: COM%d: File not found; the COM numbers in use show in the Device "
              r"Manager, under Ports \(COM & LPT\)")
    com1 = (r"climora: COM1: Access denied; another program may have the port open, or you may "
            r"not use it")
    gone = (r"climora: COM3: Not ready; the device went away \(unplugged, switched off, or the "
            r"line hung up\)")
    for name, err in [
        ("failure/no-such-port-verbose", no_com % 3),
        ("failure/other-port-number-verbose", no_com % 4),
        ("failure/device-path-verbose", com1),
        ("failure/empty-device-verbose", com1),
        ("failure/hangup-before-command-verbose", gone),
        ("failure/hangup-between-commands-verbose", gone),
    ]:
        find(name).err = err

    # wine-run binds the simulator's pty into a /dev of its own, where the mode cleared on the
    # runner's node does not reach: a user without permission on the node is a Linux case only.
    cases[:] = [c for c in cases if not c.name.startswith("failure/node-without-permission")]

    # COM1 is no port in the tests' Wine prefix, even when a /dev/ttyS0 exists (here the
    # simulator bound there as a decoy): it must receive nothing under COM1 or under any other
    # name.
    for name, args, out in [
        ("com1-is-no-port", ["-v", "-d", "COM1"], V + "COM1: Error: Open Port\n"),
        ("com1-is-no-port-quiet", ["-a", "-d", "COM1"], "NaN\n"),
        ("com1-path-form-is-no-port", ["-v", "-d", "\\\\.\\COM1"],
         V + "\\\\.\\COM1: Error: Open Port\n"),
        ("ttyS0-has-no-other-name", ["-v", "-d", "COM2"], V + "COM2: Error: Open Port\n"),
    ]:
        cases.append(Case("wine/" + name, "wine", args, out, 1, com=1, log=b""))
    # The lowest port that may be used.
    cases.append(Case("wine/com2", "wine", ["-d", "COM2"], T, 0, com=2, log=sent("GT")))
    return cases


# A command that the pty has not yet passed on to the simulator when climora.exe exits is lost:
# the exit-time PurgeComm with PURGE_TXABORT is a tcflush(TCOFLUSH) under Wine, which discards
# it. That happens only when the kernel delivers late (a busy machine), and climora.exe has then
# seen no answer to it, like a late answer. So a run whose only fault is a sensor log that lacks
# its last command is run again, as the driver does with late answers; a command that is never
# sent fails every attempt.
def command_purged(case, result, banner, prog, crlf):
    log = result[3]
    if case.log is None or log is None or re.fullmatch(case.log, log):
        return False
    if not any(re.fullmatch(case.log, log + command) for command in (b"GT\n", b"GH\n")):
        return False
    return not e2e.check(dataclasses.replace(case, log=None), result, banner, prog, crlf)


def late_or_purged(case, result, banner, prog, crlf):
    return (e2e.timing_miss(case, result, banner, prog, crlf)
            or command_purged(case, result, banner, prog, crlf))


if __name__ == "__main__":
    sys.exit(e2e.main(wine_cases(), __doc__.splitlines()[0], crlf=True, miss=late_or_purged))
