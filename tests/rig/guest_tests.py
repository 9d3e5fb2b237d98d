#!/usr/bin/python3
"""Inside the rig's guest (rig.py test): the real-driver tests of one boot.

  1. the layer on the UART pair and on the FTDI adapter (the drivers test program);
  2. the adapter unplugged before a run: climora fails to open it; plugged back, it is there again.

The adapter has no COM name of its own: /dev/ttyUSB0 is bound onto a node /dev/ttyS4 (COM5)
first. Exit status 0 when everything passed, 1 otherwise, 2 outside the rig.
"""

import argparse
import os
import re
import select
import subprocess
import sys
import termios
import time
import tty

ADAPTER = "/dev/ttyUSB0"
ADAPTER_COM = "COM5"
ADAPTER_NODE = "/dev/ttyS4"
FAR_END = "/dev/ttyS3"  # the adapter's cable ends there
BANNER = re.compile(r"climora V\d+\.\d+\.\d+ \(build on .+\) .+")

failures = []


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def check(what, condition, detail=""):
    print("[%s] %s%s" % ("  OK  " if condition else "FAILED", what,
                         "" if condition or not detail else "\n" + detail), flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def bind_adapter():
    """/dev/ttyUSB0 under the COM name COM5: a bind mount onto a node /dev/ttyS4, which the
    kernel (four UARTs) does not make."""
    if not os.path.exists(ADAPTER_NODE):
        open(ADAPTER_NODE, "w").close()
    subprocess.run(["mount", "--bind", ADAPTER, ADAPTER_NODE], check=True)


def rig_ctl(*words):
    done = subprocess.run([os.environ["RIG_CTL"], *words], capture_output=True, text=True)
    return check("host: %s" % " ".join(words), done.returncode == 0, done.stdout + done.stderr)


def climora(options, *arguments):
    done = subprocess.run([options.climora, *arguments], capture_output=True, text=True,
                          timeout=30)
    return done.returncode, done.stdout.splitlines(), done.stderr


def open_raw(path):
    """A UART of the guest, raw (nothing echoed back into the cable), at 115200 baud."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B115200
    attributes[2] |= termios.CLOCAL
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return fd


def read_until(fd, end, seconds):
    """What arrives at fd until it ends with end, or seconds have passed."""
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(end):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        got += os.read(fd, 4096)
    return got


def same_device(a, b):
    try:
        return os.stat(a).st_rdev == os.stat(b).st_rdev
    except OSError:
        return False


def unplugging(options):
    """The adapter removed before a run, then put back."""
    if not rig_ctl("unplug"):
        return
    check("the adapter's node is gone once QEMU removed it",
          wait_for(lambda: not os.path.exists(ADAPTER), 5))
    status, lines, err = climora(options, "-v", "-d", ADAPTER_COM)
    check("verbose run on the removed adapter: banner, Error: Open Port, status 1",
          status == 1 and len(lines) == 2 and BANNER.fullmatch(lines[0]) is not None
          and lines[1] == ADAPTER_COM + ": Error: Open Port" and err == "",
          "status %d, stdout %r, stderr %r" % (status, lines, err))
    status, lines, err = climora(options, "-d", ADAPTER_COM)
    check("quiet run on the removed adapter: NaN, status 1",
          status == 1 and lines == ["NaN"] and err == "",
          "status %d, stdout %r, stderr %r" % (status, lines, err))

    if not rig_ctl("plug"):
        return
    check("plugged back, the adapter is there again",
          wait_for(lambda: os.path.exists(ADAPTER), 10))
    # The bound node keeps the adapter's device number, which the new adapter takes again.
    check("its COM name reaches it again", same_device(ADAPTER, ADAPTER_NODE))
    # The far end listens, so that the query does not wait in the cable for the next user.
    far = open_raw(FAR_END)
    status, lines, err = climora(options, "-v", "-d", ADAPTER_COM)
    received = read_until(far, b"GT\n", 5)
    os.close(far)
    check("a run opens it again: the query crosses, nobody answers (No response)",
          status == 1 and lines[1:] == ["ERROR: No response."]
          and received in (b"GT\n", b"\nGT\n"),
          "status %d, stdout %r, stderr %r, far end received %r" % (status, lines, err, received))
    drivers = subprocess.run([options.drivers, "--gtest_brief=1",
                              "--gtest_filter=Rig/Drivers.BytesCrossTheCableBothWays/Ftdi"])
    check("bytes cross the re-plugged adapter's cable", drivers.returncode == 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--climora", required=True)
    parser.add_argument("--drivers", required=True, help="the drivers test program")
    parser.add_argument("--gtest-filter", help="run only these driver tests")
    options = parser.parse_args()
    if not os.environ.get("RIG_CTL") or not os.path.exists(ADAPTER):
        print("guest_tests.py runs inside the rig's guest (rig.py test)", file=sys.stderr)
        return 2
    start = uptime()
    bind_adapter()
    argv = [options.drivers]
    if options.gtest_filter:
        argv.append("--gtest_filter=" + options.gtest_filter)
    check("the layer on the real drivers (%s)" % os.path.basename(options.drivers),
          subprocess.run(argv).returncode == 0)
    unplugging(options)
    print("guest: tests took %.1f s (guest clock)" % (uptime() - start))
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
