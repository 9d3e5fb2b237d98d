#!/usr/bin/env python3
"""The rig itself: what it hands back from the guest, its time-out, two rigs at once, a tree
under /tmp (which the guest covers with a tmpfs of its own), and the machines where it cannot
start.

    rig_selftest.py RIG-COMMAND...      (e.g. python3 tests/rig/rig.py --workdir build/rig)

Exit status 0 when all held, 1 otherwise, 77 when the rig cannot start here (skipped).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from climora_test.checklist import check, verdict

SKIPPED = 77


def start(rig, *arguments, env=None, cwd=None):
    return subprocess.Popen(rig + list(arguments), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=cwd,
                            env=dict(os.environ, **(env or {})))


def processes_naming(text):
    """Processes whose command line holds text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def main():
    rig = sys.argv[1:]
    # What cannot start is skipped at once, before any boot.
    for name, value, what in (("RIG_QEMU", "/nonexistent/qemu", "no QEMU"),
                              ("RIG_KERNEL", "/nonexistent/vmlinuz-0", "no kernel image"),
                              ("RIG_BUSYBOX", "/bin/sh", "no static busybox")):
        began = time.monotonic()
        done = start(rig, "run", "--", "true", env={name: value})
        out, err = done.communicate(timeout=60)
        check("%s: skipped (77) at once" % what,
              done.returncode == SKIPPED and time.monotonic() - began < 30 and "skipped" in err,
              "status %s, stderr %r" % (done.returncode, err))

    # Two rigs at once: one command that ends, one that runs out of time. The first starts in a
    # directory of the host's /tmp, as a tree cloned there would: the guest shows it read-only
    # through its own /tmp, which stays writable.
    here = tempfile.mkdtemp(prefix="rig-selftest-", dir="/tmp")
    with open(os.path.join(here, "marker"), "w") as f:
        f.write("from the host\n")
    script = ("printf 'out\\n'; printf 'err\\n' >&2; pwd; cat marker; "
              "touch rig-probe 2>/dev/null && echo writable || echo read-only; "
              "touch /tmp/probe && echo tmp-writable; [ -c /dev/ttyUSB0 ] && echo adapter; "
              "exit 3")
    began = time.monotonic()
    ends = start(rig, "run", "--", "sh", "-c", script, cwd=here)
    hangs = start(rig, "--timeout", "5", "run", "--", "sleep", "600")
    out, err = ends.communicate(timeout=400)
    shutil.rmtree(here, ignore_errors=True)
    if ends.returncode == SKIPPED:
        print("skipped: " + err.strip())
        hangs.kill()
        return SKIPPED
    check("the command's status, output and error output come back, from a directory of /tmp",
          ends.returncode == 3 and out ==
          "out\n%s\nfrom the host\nread-only\ntmp-writable\nadapter\n" % here
          and err == "err\n",
          "status %s, stdout %r, stderr %r" % (ends.returncode, out, err))
    out, err = hangs.communicate(timeout=400)
    check("a command out of time: status 124", hangs.returncode == 124,
          "status %s, stderr %r" % (hangs.returncode, err))
    kept = re.search(r"run directory kept: (\S+)", err)
    check("the guest is gone afterwards", kept and not processes_naming(kept.group(1)),
          "stderr %r" % err)
    if kept:
        shutil.rmtree(kept.group(1), ignore_errors=True)
    print("two rigs at once took %.1f s" % (time.monotonic() - began))
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
