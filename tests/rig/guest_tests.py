#!/usr/bin/python3
"""Inside the rig's guest (rig.py test): the real-driver tests of climora, in one boot.

  1. the layer on the UART pair, the FTDI adapter, the CDC-ACM device and the CH340 and CP2102
     adapters (models of the chips under the real ch341 and cp210x drivers) (the drivers test
     program);
  2. the end-to-end cases of tests/e2e on the five cables, climora on the near end (COM2, COM5,
     COM6, COM7, COM8) and climora-sim serving the far end;
  3. answers in pieces and at random timings on the five cables: each run prints the sensor's
     values or a timing failure, never another number;
  4. the adapter unplugged before a run: climora fails to open it and never falls back to the
     ttyS node; plugged back, it is there again, and a run sets its latency timer to 1 ms; the
     gadget removed before a run: climora fails to open COM6;
  5. the adapter, then the CDC-ACM gadget, the CH340 and the CP2102, removed and re-added several
     times while climora runs in a loop.

The USB ports have no COM names of their own: guest.name_adapter() gives them COM5 to COM8
through port links.
Exit status 0 when everything passed, 1 otherwise, 2 outside the rig.

Index: the case selections and the loops' figures (CASES, ADAPTER_ONLY, PIECES_RUNS, RANDOM_RUNS,
ROUNDS, DWELL_SECONDS, the time allowances, failure_lines); a run of climora and what it leaves
(dangling, climora, same_device, latency_timer); part 4 (unplugged_before_a_run,
gadget_gone_before_a_run); part 5, climora in a loop while a cable comes and goes (sched_times,
RunLoop, judge_run, spread, describe; Sensor, QemuAdapter, Gadget, ChipGadget, chip_gadget;
come_and_go, judge_loop, unplugging_loop); main (parts 1 to 5 in order).
"""

import argparse
import os
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from guest import ACM, ADAPTER, CH340, CHIPS, CP2102, FALLBACK_NODE, LATENCY, READING, UART, \
    banner_of, check, chip_udc, drain, e2e, finish, inside_rig, name_adapter, open_raw, \
    pieces_and_random_runs, read_until, rig_ctl, run_cases, start_chips, uptime, wait_for, \
    watch_usb

# The cases of tests/e2e that run on each cable.
CASES = (
    "reading/temperature-default", "reading/temperature-verbose", "reading/humidity-verbose",
    "reading/both", "reading/both-verbose",
    "failure/no-answer", "failure/no-answer-verbose", "failure/no-answer-both-verbose",
    "failure/no-humidity-answer-verbose", "failure/invalid-temperature-both",
    "failure/invalid-temperature-both-verbose", "failure/invalid-humidity-verbose",
    "failure/port-held", "failure/port-held-verbose",
    "failure/hangup-before-command-verbose", "failure/hangup-between-commands-verbose",
    "failure/answer-in-pieces-verbose",
)
# A 200-byte answer whose line ends at byte 127, the last that climora reads: only on the USB
# cables, which pass bytes on in packets. QEMU's UART takes one datagram per byte, and under
# TCG the line arrives whole within climora's window only now and then (a real UART at 115200
# baud needs 11 ms for it, far beyond the window).
ADAPTER_ONLY = ("reading/answer-line-end-is-byte-127",)
# Runs of each answer in pieces (guest.PIECES) and at random timings, on each cable.
PIECES_RUNS = 4
RANDOM_RUNS = {UART.name: 100, ADAPTER.name: 50, ACM.name: 50, CH340.name: 50, CP2102.name: 50}

# The unplugging loop: rounds of the device removed and re-added, the time it stays each way.
ROUNDS = 4
DWELL_SECONDS = 0.6
# A run's time: the protocol's (two exchanges of a 1 ms pause and a read of about 1 ms) and the
# margin the run may wait beyond it in its own calls; and the time after which a run counts as
# hung, whatever held it up. The latter allows for ftdi_sio's 5 s time-out on a control request
# (setting the modem lines at open): QEMU's xHCI completes none for an adapter it has just
# removed, where a real host controller fails them at once, so a run that sets the lines at
# that moment waits 5 s in the driver, uninterruptibly.
PROTOCOL_SECONDS = 2 * 0.0025
MARGIN_SECONDS = 0.050
HUNG_SECONDS = 8.0
# What a verbose run of both quantities may end with, beside the two readings, while the device
# comes and goes: a failure of any step of opening the port, or of the exchange. An answer cut by
# the read window ("ERROR: Incomplete response.") is counted apart.
CUT_LINE = "ERROR: Incomplete response."


def failure_lines(cable):
    return tuple(cable.com + ": Error: " + step for step in (
        "Open Port", "Get DCB Error", "Set DCB", "Set Timeout", "Get properties")) + (
        "ERROR: Error: Read", "ERROR: Error: Write", "ERROR: No response.",
        "ERROR: Invalid response.", CUT_LINE)

# How the loop's runs are counted: the readings, the answers cut by the read window, the other
# failures, the numbers that are not the sensor's values, and anything else.
LOOP_ENDS = ("reading", "cut", "failure", "wrong number", "unexpected")


def dangling(com, link, target):
    """The reason line of a verbose run through a port link that leads nowhere."""
    return ("climora: %s: %s -> %s: No such file or directory; the link leads nowhere: the "
            "adapter is unplugged or was renamed; look in /dev/serial/by-id\n"
            % (com, link, target))


def climora(options, *arguments):
    done = subprocess.run([options.climora, *arguments], capture_output=True, text=True,
                          timeout=30)
    return done.returncode, done.stdout.splitlines(), done.stderr


def same_device(a, b):
    try:
        return os.stat(a).st_rdev == os.stat(b).st_rdev
    except OSError:
        return False


def latency_timer():
    try:
        with open(LATENCY) as f:
            return f.read().strip()
    except OSError as error:
        return str(error)


def unplugged_before_a_run(options, link, banner):
    """The adapter removed before a run, then put back."""
    if not rig_ctl("unplug"):
        return
    check("the adapter's node is gone once QEMU removed it",
          wait_for(lambda: not os.path.exists(ADAPTER.near), 5))
    # A decoy where COM5 would fall back: a node for the adapter's far end, a UART that opens.
    far = os.stat(ADAPTER.far).st_rdev
    os.mknod(FALLBACK_NODE, 0o600 | stat.S_IFCHR, far)
    try:
        status, lines, err = climora(options, "-v", "-d", ADAPTER.com)
        check("verbose run on the removed adapter: banner, Error: Open Port, status 1, the link "
              "that leads nowhere on stderr, and no fall back through it to %s" % FALLBACK_NODE,
              status == 1 and lines == [banner, ADAPTER.com + ": Error: Open Port"] and
              err == dangling(ADAPTER.com, link, os.readlink(link)),
              "status %d, stdout %r, stderr %r" % (status, lines, err))
        status, lines, err = climora(options, "-d", ADAPTER.com)
        check("quiet run on the removed adapter: NaN, status 1",
              status == 1 and lines == ["NaN"] and err == "",
              "status %d, stdout %r, stderr %r" % (status, lines, err))
    finally:
        os.remove(FALLBACK_NODE)

    if not rig_ctl("plug"):
        return
    check("plugged back, the adapter is there again",
          wait_for(lambda: os.path.exists(ADAPTER.near), 10))
    check("its COM name's link reaches it again", same_device(ADAPTER.near, link))
    # QEMU's adapter reports a latency timer of 0 ms when plugged, where a real FT232 has 16:
    # set 16 (what ftdi_sio keeps while low latency is off), so the run has something to change.
    with open(LATENCY, "w") as f:
        f.write("16")
    check("the re-plugged adapter's latency timer set to FTDI's default, 16 ms",
          latency_timer() == "16", latency_timer())
    # The far end listens, so that the query does not wait in the cable for the next user.
    drain(ADAPTER.far)
    far = open_raw(ADAPTER.far)
    status, lines, err = climora(options, "-v", "-d", ADAPTER.com)
    received = read_until(far, b"GT\n", 5)
    os.close(far)
    check("a run opens it again: the query crosses, nobody answers (No response)",
          status == 1 and lines[1:] == ["ERROR: No response."]
          and received in (b"GT\n", b"\nGT\n"),
          "status %d, stdout %r, stderr %r, far end received %r" % (status, lines, err, received))
    check("after the run the adapter's latency timer is 1 ms", latency_timer() == "1",
          latency_timer())
    drivers = subprocess.run([options.drivers, "--gtest_brief=1",
                              "--gtest_filter=Rig/Drivers.BytesCrossTheCableBothWays/Ftdi"])
    check("bytes cross the re-plugged adapter's cable", drivers.returncode == 0)


def gadget_gone_before_a_run(options, banner, link):
    """The gadget removed: COM6's link dangles, and climora fails to open it (that it then never
    falls back to the ttyS node is checked on the adapter, with a decoy); loaded again, both ends
    are back."""
    if not check("g_serial removed", subprocess.run(["rmmod", "g_serial"]).returncode == 0):
        return
    check("ttyACM0 is gone with the gadget", wait_for(lambda: not os.path.exists(ACM.near), 5))
    status, lines, err = climora(options, "-v", "-d", ACM.com)
    check("verbose run on the removed gadget: banner, Error: Open Port, status 1, the link that "
          "leads nowhere on stderr",
          status == 1 and lines == [banner, ACM.com + ": Error: Open Port"] and
          err == dangling(ACM.com, link, os.readlink(link)),
          "status %d, stdout %r, stderr %r" % (status, lines, err))
    done = subprocess.run(["modprobe", "g_serial", "use_acm=1"])
    check("the gadget comes back: ttyACM0 and ttyGS0", done.returncode == 0 and
          wait_for(lambda: os.path.exists(ACM.near) and os.path.exists(ACM.far), 10))


def sched_times(pid):
    """The times of an ended, not yet reaped process as the guest's scheduler counted them."""
    fields = {}
    with open("/proc/%d/sched" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name.strip().split(".")[-1]] = value.strip()
    seconds = lambda name: float(fields[name]) / 1000  # noqa: E731  (given in milliseconds)
    return {"running": seconds("sum_exec_runtime"), "ready": seconds("wait_sum"),
            "slept": seconds("sum_sleep_runtime") - seconds("sum_block_runtime"),
            "blocked": seconds("sum_block_runtime")}


class RunLoop(threading.Thread):
    """climora -v -a on the adapter, run after run until stopped. Each run is timed in the guest
    from its start to its end (wall) and split as the guest's scheduler counted it (schedstats):
    on the processor (which TCG and a busy host stretch), ready but waiting for it (behind the
    kernel's USB work and this test), blocked in the kernel (uninterruptible: the driver's locks
    while the adapter goes, its program's pages) and asleep in its own waits (interruptible: the
    1 ms pauses, the reads' time-outs, a write or a close that waits for the port). A run that
    waits longer than its time-outs allow shows in the last."""

    def __init__(self, climora_path, cable, workdir):
        super().__init__()
        self.argv = [climora_path, "-v", "-a", "-d", cable.com]
        self.out = os.path.join(workdir, "loop.out")
        self.err = os.path.join(workdir, "loop.err")
        self.stop = threading.Event()
        self.state = "plugged"  # the adapter as the main thread last left it
        self.runs = []

    def run(self):
        while not self.stop.is_set():
            out = os.open(self.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            err = os.open(self.err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            state = self.state
            began = time.monotonic()
            pid = os.posix_spawn(self.argv[0], self.argv, os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, out, 1),
                                               (os.POSIX_SPAWN_DUP2, err, 2)])
            # Ended but not reaped, so that its scheduler statistics can still be read.
            os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
            ended = time.monotonic()
            run = sched_times(pid)
            _, status = os.waitpid(pid, 0)
            os.close(out)
            os.close(err)
            with open(self.out, "rb") as f, open(self.err, "rb") as g:
                run.update({"state": state, "began": began, "ended": ended,
                            "wall": ended - began, "status": os.waitstatus_to_exitcode(status),
                            "out": f.read().decode("latin-1"), "err": g.read().decode("latin-1")})
            self.runs.append(run)


def judge_run(run, banner, cable):
    """How a run of the loop ended, one of LOOP_ENDS: both readings; a failure line after the
    temperature at most, "cut" where it is the answer cut by the read window; "wrong number"
    where a line is a number other than the sensor's value there; else "unexpected"."""
    lines = run["out"].split("\n")
    said = lines[1:-1]
    readings = ["23.45", "41.20"]
    if any(READING.fullmatch(line) and line != (readings + [None])[min(at, 2)]
           for at, line in enumerate(said)):
        return "wrong number"
    # A failed open, read or write is followed by one reason line on stderr.
    reason = e2e.PORT_FAILURE.fullmatch(run["out"]) is not None
    if (run["err"] != "") != reason or run["err"].count("\n") > 1 or lines[-1] != "" or \
            lines[0] != banner:
        return "unexpected"
    if run["status"] == 0 and said == readings:
        return "reading"
    if run["status"] == 1 and len(said) in (1, 2) and said[-1] in failure_lines(cable) and \
            said[:-1] in ([], readings[:1]):
        return "cut" if said[-1] == CUT_LINE else "failure"
    return "unexpected"


# The times of a run that are reported; "waited" is what is held to the protocol's time.
TIMES = ("wall", "running", "ready", "blocked", "slept", "stalled", "waited")


def spread(values):
    """Smallest, median, 90th percentile, largest, in milliseconds."""
    ordered = sorted(values)
    at = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return "min %.1f, median %.1f, p90 %.1f, max %.1f ms" % tuple(
        1000 * v for v in (ordered[0], statistics.median(ordered), at(0.9), ordered[-1]))


def describe(run):
    return "%s: %s: %s" % (run["state"], run["end"], ", ".join(
        "%s %.1f ms" % (k, 1000 * run[k]) for k in TIMES))


class Sensor:
    """climora-sim serving a cable's far end, at real-time priority."""

    def __init__(self, options, cable, workdir):
        self.argv = [options.sim, *cable.sim("--log", os.path.join(workdir, "loop.log"))]
        self.far = cable.far
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        return check("the sensor serves %s" % self.far,
                     self.process.stdout.readline().strip() == self.far)

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.communicate(timeout=10)
            self.process = None


class QemuAdapter:
    """The FTDI adapter, removed and re-added by QEMU (its monitor); its sensor on the far UART
    stays."""
    cable = ADAPTER

    def __init__(self, sensor):
        self.sensor = sensor

    def unplug(self):
        return rig_ctl("unplug")

    def plug(self):
        return rig_ctl("plug")


class Gadget:
    """The CDC-ACM device: the serial gadget's module removed (the USB device disconnects,
    ttyACM0 and ttyGS0 go) and loaded again (both come back once cdc_acm has enumerated it).
    The sensor, which lives on the gadget's side, goes with it and starts again once its tty is
    back, as a USB sensor's firmware does. (Disconnecting the gadget through the UDC's
    soft_connect instead would be closer to pulling a cable, but dummy_hcd then fails to
    enumerate the device again: "device descriptor read/64, error -71".)"""
    cable = ACM

    def __init__(self, sensor):
        self.sensor = sensor

    def unplug(self):
        self.sensor.stop()
        done = subprocess.run(["rmmod", "g_serial"], capture_output=True, text=True)
        return check("g_serial removed", done.returncode == 0, done.stderr)

    def plug(self):
        done = subprocess.run(["modprobe", "g_serial", "use_acm=1"], capture_output=True,
                              text=True)
        return check("g_serial loaded again", done.returncode == 0, done.stderr) and \
            check("the gadget's tty is back", wait_for(lambda: os.path.exists(ACM.far), 10)) \
            and self.sensor.start()


class ChipGadget:
    """A CH340 or CP2102 model's gadget, unbound from its device controller (the host sees the
    chip disconnect, as when its cable is pulled: ttyUSBn goes) and bound again (the driver takes
    it anew). The model and the sensor on its far side carry on, as the sensor does on the far
    side of a real adapter."""
    cable = None

    def __init__(self, sensor):
        self.sensor = sensor

    def bind(self, udc, what):
        try:
            with open(chip_udc(self.cable), "w") as f:
                f.write(udc + "\n")  # a line: an empty write would not reach the file
            return check("%s %s" % (self.cable.name, what), True)
        except OSError as error:
            return check("%s %s" % (self.cable.name, what), False, str(error))

    def unplug(self):
        return self.bind("", "gadget unbound")

    def plug(self):
        return self.bind(CHIPS[self.cable.name][1], "gadget bound again")


def chip_gadget(cable):
    return type(cable.name + "Gadget", (ChipGadget,), {"cable": cable})


def come_and_go(loop, device):
    """The device removed and re-added ROUNDS times while the loop runs; whether it is plugged
    in at the end."""
    near = device.cable.near
    for _ in range(ROUNDS):
        time.sleep(DWELL_SECONDS)
        loop.state = "unplugging"
        if not device.unplug():
            return True
        # Until the guest has seen it go, a plug would meet the old node.
        if not check("the guest sees %s go" % near,
                     wait_for(lambda: not os.path.exists(near), 2 * HUNG_SECONDS)):
            return False
        loop.state = "unplugged"
        time.sleep(DWELL_SECONDS)
        loop.state = "plugging"
        if not (device.plug() and wait_for(lambda: os.path.exists(near), 10)):
            return False
        loop.state = "plugged"
    time.sleep(DWELL_SECONDS)
    return True


def judge_loop(runs, stalls, banner, cable):
    """Every run ended with a reading or a failure line, and none waited longer than allowed.
    A run's sleep in its own calls counts less the moments the guest did not run at all (stalls:
    a busy host, or the guest's kernel), which stretch whatever sleeps meanwhile."""
    for run in runs:
        run["end"] = judge_run(run, banner, cable)
        run["stalled"] = sum(max(0.0, min(to, run["ended"]) - max(since, run["began"]))
                             for since, to in stalls)
        run["waited"] = max(0.0, run["slept"] - run["stalled"])
    ends = dict.fromkeys(LOOP_ENDS, 0)
    for run in runs:
        ends[run["end"]] += 1
    print("loop: %s: %d runs: %s" % (cable.name, len(runs),
                                     ", ".join("%s %d" % item for item in ends.items())))
    wrong = [r for r in runs if r["end"] in ("wrong number", "unexpected")]
    check("%s: %d runs while the device came and went: each the sensor's values or a failure "
          "line with status 1; %d wrong numbers" % (cable.name, len(runs), ends["wrong number"]),
          runs and not wrong, "\n".join("%s\n  stdout %r, stderr %r, status %d"
                                         % (describe(r), r["out"], r["err"], r["status"])
                                         for r in wrong[:10]))
    bound = PROTOCOL_SECONDS + MARGIN_SECONDS
    slow = [r for r in runs if r["waited"] > bound or r["wall"] > HUNG_SECONDS]
    check("no run waited in its own calls longer than the protocol's time plus %d ms, none took "
          "%g s" % (MARGIN_SECONDS * 1000, HUNG_SECONDS), runs and not slow,
          "\n".join(map(describe, slow)))
    if not runs:
        return
    for what in TIMES:
        print("loop: %-8s %s" % (what, spread([r[what] for r in runs])))
    for run in sorted(runs, key=lambda r: -r["waited"])[:3]:
        print("loop: waited most: " + describe(run))
    failures = {}
    for run in runs:
        if run["end"] in ("cut", "failure"):
            key = (run["state"], run["out"].split("\n")[-2])
            failures[key] = failures.get(key, 0) + 1
    for (state, line), count in sorted(failures.items()):
        print("loop: %s: %r %d time(s)" % (state, line, count))
    for run in runs:
        if run["wall"] > 1:
            print("loop: over a second: " + describe(run))


def unplugging_loop(options, banner, workdir, kind):
    """The device (QemuAdapter or Gadget) removed and re-added ROUNDS times while climora runs
    in a loop; then the next run reads again."""
    with open("/proc/sys/kernel/sched_schedstats", "w") as f:
        f.write("1")
    cable = kind.cable
    drain(cable.near)
    drain(cable.far)
    sensor = Sensor(options, cable, workdir)
    device = kind(sensor)
    sensor.start()
    with tempfile.TemporaryFile("w+") as noted:
        watch = subprocess.Popen([options.stall_watch], stdout=noted)
        loop = RunLoop(options.climora, cable, workdir)
        loop.start()
        plugged = False
        try:
            plugged = come_and_go(loop, device)
        finally:
            loop.stop.set()
            loop.join()
            if not plugged:
                device.plug()
        watch.terminate()
        check("the stall watch ran", watch.wait(10) == 0)
        noted.seek(0)
        stalls = [tuple(map(float, line.split())) for line in noted]
    judge_loop(loop.runs, stalls, banner, cable)
    sensor.stop()
    run_cases(options.sim, cable, ["reading/both-verbose"], [options.climora], banner, False,
              workdir, title="after the last re-plugging, the next run reads again:")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--climora", required=True)
    parser.add_argument("--sim", required=True, help="climora-sim")
    parser.add_argument("--drivers", required=True, help="the drivers test program")
    parser.add_argument("--stall-watch", required=True,
                        help="the program that notes when the guest did not run on time")
    parser.add_argument("--gtest-filter", help="run only these driver tests")
    options = parser.parse_args()
    if not inside_rig():
        return 2
    start = uptime()
    start_chips()
    links = name_adapter()
    watch_usb()
    argv = [options.drivers]
    if options.gtest_filter:
        argv.append("--gtest_filter=" + options.gtest_filter)
    check("the layer on the real drivers (%s)" % os.path.basename(options.drivers),
          subprocess.run(argv).returncode == 0)
    banner = banner_of([options.climora])
    workdir = tempfile.mkdtemp(prefix="rig-guest-")
    run_cases(options.sim, UART, CASES, [options.climora], banner, False, workdir)
    run_cases(options.sim, ADAPTER, CASES + ADAPTER_ONLY, [options.climora], banner, False,
              workdir)
    for cable in (ACM, CH340, CP2102):
        run_cases(options.sim, cable, CASES + ADAPTER_ONLY, [options.climora], banner, False,
                  workdir)
    for cable in (UART, ADAPTER, ACM, CH340, CP2102):
        pieces_and_random_runs(options.sim, cable, [options.climora], banner, workdir,
                               PIECES_RUNS, RANDOM_RUNS[cable.name])
    unplugged_before_a_run(options, links[ADAPTER.name], banner)
    unplugging_loop(options, banner, workdir, QemuAdapter)
    gadget_gone_before_a_run(options, banner, links[ACM.name])
    unplugging_loop(options, banner, workdir, Gadget)
    for cable in (CH340, CP2102):
        unplugging_loop(options, banner, workdir, chip_gadget(cable))
    return finish(start)


if __name__ == "__main__":
    sys.exit(main())
