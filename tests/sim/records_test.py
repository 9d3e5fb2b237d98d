#!/usr/bin/env python3
"""climora-sim's record files (--log, --settings) are made at start and never follow a link.

The simulator stands alone on a pty of its own; the test is its client. Each case puts something
at the record's name before the start (or swaps the name for a link while it runs) and looks at
what the simulator did to a "victim" file that the link or a second name leads to.

    records_test.py SIM

Exit status 0 when everything held, 1 otherwise.
"""

import os
import select
import subprocess
import sys
import tempfile

from climora_test.checklist import check, verdict

VICTIM = b"not the simulator's\n"


def start(sim, log, settings):
    """The simulator standing alone, and the path of its pty once it has said it (empty when it
    ended, or said nothing within 10 s: stuck on a record, it is killed)."""
    process = subprocess.Popen([sim, "--log", log, "--settings", settings],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if not select.select([process.stdout], [], [], 10)[0]:
        process.kill()
        return process, ""
    return process, process.stdout.readline().decode().strip()


def exchange(path):
    """GT to the simulator and its answer, as its client."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    os.write(fd, b"GT\n")
    got = b""
    while not got.endswith(b"\r\n") and select.select([fd], [], [], 5)[0]:
        got += os.read(fd, 64)
    os.close(fd)
    return got


def finish(process):
    process.terminate()
    _, err = process.communicate(timeout=10)
    return process.returncode, err.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


# What is at the record's name before the start, how to make it, and whether the simulator
# takes the name (emptied, then written) or refuses it (status 70, naming why).
def symlink_to_victim(name, victim):
    os.symlink(victim, name)


def dangling_symlink(name, victim):
    os.symlink(victim + ".new", name)


def hard_link_to_victim(name, victim):
    os.link(victim, name)


def fifo(name, victim):
    os.mkfifo(name)


def old_record(name, victim):
    with open(name, "wb") as f:
        f.write(b"an earlier run's record, longer than this one's\n" * 20)


def another_users_file(name, victim):
    old_record(name, victim)
    os.chown(name, 65534, 65534)


BEFORE_START = [
    ("a symbolic link to another file", symlink_to_victim, "symbolic link"),
    ("a symbolic link to no file yet", dangling_symlink, "symbolic link"),
    ("a second name (hard link) of another file", hard_link_to_victim, "other names"),
    ("a FIFO", fifo, "not a regular file"),
    ("an earlier record of the same user", old_record, None),
]
if os.geteuid() == 0:
    BEFORE_START.append(("a file of another user", another_users_file, "another user"))


def before_start(sim, work):
    for record in ["log", "settings"]:
        for what, make, refusal in BEFORE_START:
            case = tempfile.mkdtemp(dir=work)
            victim = os.path.join(case, "victim")
            with open(victim, "wb") as f:
                f.write(VICTIM)
            names = {"log": os.path.join(case, "log"), "settings": os.path.join(case, "settings")}
            make(names[record], victim)
            process, path = start(sim, names["log"], names["settings"])
            answer = exchange(path) if path else b""
            status, err = finish(process)
            untouched = read(victim) == VICTIM and not os.path.exists(victim + ".new")
            if os.path.exists(victim + ".new"):
                os.unlink(victim + ".new")
            label = "--%s at %s" % (record, what)
            if refusal:
                check(label + ": refused, nothing written through it",
                      status == 70 and refusal in err and untouched,
                      "status %d, stderr %r, victim %r" % (status, err, read(victim)))
            else:
                check(label + ": emptied and written",
                      answer == b"23.45\r\n" and status == 0 and untouched
                      and read(names["log"]) == b"GT\n"
                      and read(names["settings"]).startswith(b"speed="),
                      "answer %r, status %d, stderr %r, %s %r" %
                      (answer, status, err, record, read(names[record])[:80]))


def link_planted_meanwhile(sim, work):
    """The settings report is written when the first command arrives: a link put in place of
    its name after the start must not lead the report elsewhere."""
    case = tempfile.mkdtemp(dir=work)
    victim = os.path.join(case, "victim")
    with open(victim, "wb") as f:
        f.write(VICTIM)
    log, settings = os.path.join(case, "log"), os.path.join(case, "settings")
    process, path = start(sim, log, settings)
    for name in (log, settings):
        if os.path.lexists(name):
            os.unlink(name)
        os.symlink(victim, name)
    answer = exchange(path)
    status, err = finish(process)
    check("links planted at --log and --settings while it runs lead nothing there",
          answer == b"23.45\r\n" and status == 0 and read(victim) == VICTIM,
          "answer %r, status %d, stderr %r, victim %r" % (answer, status, err, read(victim)))


def main():
    sim = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="climora-sim-records-") as work:
        before_start(sim, work)
        link_planted_meanwhile(sim, work)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
