#!/usr/bin/env python3
"""Runs a plan of climora runs inside the simulator's namespace and times each run.

    inside.py PLAN.json RESULT.json

The plan is a list of steps, done in order:
    {"run": [ARGV...]}                 one run
    {"run": [ARGV...], "streams": S}   one run whose standard streams are not all usable:
                                       S is "stdout-closed", "stdout-full" or "all-closed"
    {"together": [[ARGV...], ...]}     several runs started at the same moment
    {"remove": "/dev/ttyS2"}           the port vanishes: the runs after it see a /dev without it
The result is a list with one record per run, in the order the runs were started:
    {"argv": [...], "status": N, "out": TEXT, "err": TEXT, "seconds": S}
Each run's time goes from just before its spawn to the moment it is reaped, so it holds the
program's whole life as a calling script sees it. A run still alive after the time limit is
killed and recorded with status "killed" (never expected: climora must end on its own).
"""

import ctypes
import json
import os
import signal
import sys
import tempfile
import time

LIMIT_SECONDS = 10
CLONE_NEWNS, MS_BIND, MS_REC = 0x20000, 4096, 16384


def spawn(argv, scratch, streams=None):
    out = tempfile.TemporaryFile(dir=scratch)
    err = tempfile.TemporaryFile(dir=scratch)
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
               (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
    if streams == "stdout-closed":
        actions.append((os.POSIX_SPAWN_CLOSE, 1))
    elif streams == "stdout-full":
        actions.append((os.POSIX_SPAWN_OPEN, 1, "/dev/full", os.O_WRONLY, 0))
    elif streams == "all-closed":
        actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in (0, 1, 2)]
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    return {"pid": pid, "argv": argv, "start": start, "files": (out, err)}


def reap(runs):
    """Waits for all runs (blocking, so that the waiting takes no processor time from them);
    fills status and seconds. Runs still alive at the time limit are killed."""
    waiting = {run["pid"]: run for run in runs}

    def kill_all(signum, frame):
        for run in waiting.values():
            run["killed"] = True
            os.kill(run["pid"], signal.SIGKILL)

    signal.signal(signal.SIGALRM, kill_all)
    signal.setitimer(signal.ITIMER_REAL, LIMIT_SECONDS)
    while waiting:
        pid, status = os.waitpid(-1, 0)
        end = time.monotonic()
        run = waiting.pop(pid, None)
        if run is not None:
            run["seconds"] = end - run["start"]
            run["status"] = ("killed" if run.get("killed")
                             else os.waitstatus_to_exitcode(status))
    signal.setitimer(signal.ITIMER_REAL, 0)


def record(run):
    texts = []
    for handle in run["files"]:
        handle.seek(0)
        texts.append(handle.read().decode("latin-1"))
        handle.close()
    return {"argv": run["argv"], "status": run["status"], "out": texts[0], "err": texts[1],
            "seconds": run["seconds"]}


def remove_port(libc, path):
    """The port vanishes for the runs that follow: they get a mount namespace of their own whose
    /dev is a new tmpfs holding what the runner's /dev holds but the port. (The runner's mounts
    are locked: the port's node can be covered, never unmounted.)"""
    def check(result, what):
        if result != 0:
            raise OSError(ctypes.get_errno(), what)

    check(libc.unshare(CLONE_NEWNS), "unshare")
    entries = []
    for name in sorted(os.listdir("/dev")):
        node = "/dev/" + name
        if node == path:
            continue
        if os.path.islink(node):
            entries.append((node, "link", os.readlink(node)))
        else:
            entries.append((node, "dir" if os.path.isdir(node) else "file",
                            os.open(node, os.O_PATH)))
    check(libc.mount(b"dev", b"/dev", b"tmpfs", 0, b"mode=0755"), "mount a tmpfs on /dev")
    for node, kind, source in entries:
        if kind == "link":
            os.symlink(source, node)
            continue
        if kind == "dir":
            os.mkdir(node)
        else:
            open(node, "w").close()
        check(libc.mount(("/proc/self/fd/%d" % source).encode(), node.encode(), None,
                         MS_BIND | MS_REC, None), "bind " + node)
        os.close(source)


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    plan_path, result_path = sys.argv[1], sys.argv[2]
    with open(plan_path) as plan_file:
        plan = json.load(plan_file)
    scratch = os.path.dirname(os.path.abspath(result_path))
    results = []
    for step in plan:
        if "remove" in step:
            remove_port(libc, step["remove"])
            continue
        group = [step["run"]] if "run" in step else step["together"]
        runs = [spawn(argv, scratch, step.get("streams")) for argv in group]
        reap(runs)
        results.extend(record(run) for run in runs)
    with open(result_path, "w") as result_file:
        json.dump(results, result_file)


if __name__ == "__main__":
    main()
