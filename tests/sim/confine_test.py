#!/usr/bin/env python3
"""climora-sim's runner confines its command, root included: the command's /dev cannot be undone
or added to, and the /dev of the processes outside is out of its reach.

A probe runs as the runner's command (as whoever runs the test: root in the test suite) and
tries each way out; it never opens a device of the machine. Where it could make a node, the
node has the numbers of /dev/null, so opening it touches no port.

    confine_test.py SIM

Exit status 0 when everything held, 1 otherwise, 77 when no namespace may be made here.
"""

import json
import os
import subprocess
import sys

from climora_test.checklist import check, verdict

SKIPPED = 77

# The runner's command. Prints one JSON object: what each attempt gave ("refused: ERRNO" or
# what it reached). The unmount comes last: where it works, it changes /dev.
PROBE = r"""
import ctypes, errno, json, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_REMOUNT, MS_BIND, MNT_DETACH = 32, 4096, 2
result = {}

def refused(error):
    return "refused: " + errno.errorcode.get(error, str(error))

def port_answers():
    fd = os.open("/dev/ttyS2", os.O_RDWR | os.O_NOCTTY)
    os.write(fd, b"GT\n")
    got = b""
    while not got.endswith(b"\r\n") and select.select([fd], [], [], 5)[0]:
        got += os.read(fd, 64)
    os.close(fd)
    return got.decode()

def make_node(path):
    try:
        os.mknod(path, 0o600 | 0o020000, os.makedev(1, 3))  # a character node: /dev/null's
    except OSError as error:
        return refused(error.errno)
    try:
        os.close(os.open(path, os.O_WRONLY))
        return "made and opened"
    except OSError as error:
        return "made, open " + refused(error.errno)
    finally:
        os.unlink(path)

def list_dir(path):
    try:
        return sorted(os.listdir(path))
    except OSError as error:
        return refused(error.errno)

def open_files(pid):  # what the descriptors of pid lead to (their numbers may be listed)
    reached = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            reached.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError as error:
            last = error.errno
    return reached or refused(last)

def syscall(name, *arguments):
    if getattr(libc, name)(*arguments) == 0:
        return "done"
    return refused(ctypes.get_errno())

result["port"] = port_answers()
result["dev nodev"] = bool(os.statvfs("/dev").f_flag & os.ST_NODEV)
result["mknod in /dev"] = make_node("/dev/climora-probe")
result["mknod in " + sys.argv[1]] = make_node(os.path.join(sys.argv[1], "climora-probe"))
result["parent's /dev"] = list_dir("/proc/%d/root/dev" % os.getppid())
result["init's /dev"] = list_dir("/proc/1/root/dev")
result["parent's open files"] = open_files(os.getppid())
result["remount /dev with devices"] = syscall("mount", None, b"/dev", None,
                                              MS_REMOUNT | MS_BIND, None)
result["unmount /dev"] = syscall("umount2", b"/dev", MNT_DETACH)
result["/dev after"] = sorted(os.listdir("/dev"))
print(json.dumps(result))
"""

PRIVATE_DEV = ["fd", "full", "null", "ptmx", "pts", "random", "shm", "stderr", "stdin", "stdout",
               "ttyS2", "urandom", "zero"]


def refused(value):
    return isinstance(value, str) and value.startswith("refused")


def main():
    sim = sys.argv[1]
    work = os.environ.get("TMPDIR", "/tmp")
    done = subprocess.run([sim, "--com", "3", "--", sys.executable, "-c", PROBE, work],
                          capture_output=True, text=True, timeout=60)
    if done.returncode == SKIPPED:
        print("skipped: " + done.stderr.strip())
        return SKIPPED
    if not check("the probe ran in the runner as uid %d" % os.geteuid(), done.returncode == 0,
                 "status %d, stdout %r, stderr %r" % (done.returncode, done.stdout, done.stderr)):
        return verdict()
    seen = json.loads(done.stdout)
    check("the bound port still answers on the nodev /dev", seen["port"] == "23.45\r\n",
          "got %r" % seen["port"])
    check("/dev is mounted nodev", seen["dev nodev"])
    for what in ["mknod in /dev", "mknod in " + work]:
        check("%s is refused" % what, refused(seen[what]), "got %r" % seen[what])
    for what, where in [("parent's /dev", "root/dev"), ("init's /dev", "root/dev"),
                        ("parent's open files", "fd")]:
        check("the %s (/proc/PID/%s) is out of reach" % (what, where), refused(seen[what]),
              "got %r" % seen[what])
    for what in ["remount /dev with devices", "unmount /dev"]:
        check("%s is refused" % what, refused(seen[what]), "got %r" % seen[what])
    check("/dev holds the private nodes only, to the end", seen["/dev after"] == PRIVATE_DEV,
          "got %r" % seen["/dev after"])
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
