"""What the rig's guest tests share (guest_tests.py for climora, guest_wine.py for climora.exe
under Wine): the cables and the adapter's COM name, reporting, the end-to-end cases of tests/e2e
run across a cable, and runs with answers in pieces and at random timings, with climora-sim
serving the far end (--line) at real-time priority.

Runs only inside the rig's guest, whose serial ports are its own.

Index: Cable and the cables (UART, ADAPTER, ACM, CH340, CP2102; CHIPS, FALLBACK_NODE, LATENCY);
the guest's helpers (finish, inside_rig, uptime, wait_for); the chips' models and the port links
(usb_serial_driver, start_chips, chip_udc, rig_ctl, name_adapter, watch_usb); raw ends of a cable
(open_raw, read_until, drain); the e2e cases across a cable (banner_of, case_named, HANG_UP,
on_cable, run_on_cable, run_cases); answers in pieces and at random timings (Timing, PIECES,
TEXTS, READING, OUTCOMES, random_timings, judge_timing, timing_runs, pieces_and_random_runs).
"""

import dataclasses
import fcntl
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

from climora_test import e2e  # the checks and the late-answer rule
from climora_test import e2e_cases  # the case table and its expectations
from climora_test.checklist import check, verdict


@dataclasses.dataclass
class Cable:
    name: str
    com: str   # the near end, by the name climora opens
    near: str  # the near end's own device node
    far: str   # the other end, where the simulated sensor serves
    line: tuple = ()  # the simulator's options for the far end's line settings

    def sim(self, *options):
        """climora-sim serving the far end with these options."""
        return ["--line", self.far, *self.line, "--realtime", *options]


UART = Cable("UART", "COM2", "/dev/ttyS1", "/dev/ttyS2")
ADAPTER = Cable("FTDI", "COM5", "/dev/ttyUSB0", "/dev/ttyS3")
# The USB CDC-ACM device of the serial gadget on dummy_hcd; the gadget's tty is its far end. That
# tty has no line settings of its own (the host's line coding reaches the gadget's function, not
# its tty): it keeps the 9600 8N1 it starts with, whatever it is asked, so the sensor asks for
# that, which it then reads back as set.
ACM = Cable("ACM", "COM6", "/dev/ttyACM0", "/dev/ttyGS0", ("--line-rate", "9600"))
# The CH340 and CP2102 adapters: the kernel's ch341 and cp210x drivers on models of the chips
# (chip_model.py: FunctionFS gadgets on dummy_hcd's second and third controllers), started by
# start_chips() after the FTDI adapter has taken ttyUSB0. The far end is the model's
# pseudo-terminal, which takes the sensor's line settings as they come.
CH340 = Cable("CH340", "COM7", "/dev/ttyUSB1", "/tmp/rig-chips/ch340/line")
CP2102 = Cable("CP2102", "COM8", "/dev/ttyUSB2", "/tmp/rig-chips/cp2102/line")
# Each chip model: its cable, the device controller its gadget binds to, the driver that must
# take it.
CHIPS = {CH340.name: ("ch340", "dummy_udc.1", "ch341-uart"),
         CP2102.name: ("cp2102", "dummy_udc.2", "cp210x")}
CHIPS_DIR = "/tmp/rig-chips"
# What COM5 would open without its link; the kernel (four UARTs) makes no such node.
FALLBACK_NODE = "/dev/ttyS4"
LATENCY = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"  # ftdi_sio's, in ms

def finish(started):
    print("guest: tests took %.1f s (guest clock)" % (uptime() - started))
    return verdict()


def inside_rig():
    if not os.environ.get("RIG_CTL") or not os.path.exists(ADAPTER.near):
        print("%s runs inside the rig's guest (tests/rig/rig.py)" % sys.argv[0], file=sys.stderr)
        return False
    return True


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def usb_serial_driver(node):
    """The usb-serial driver that has the node (/dev/ttyUSBn), or None."""
    link = "/sys/bus/usb-serial/devices/%s/driver" % os.path.basename(node)
    return os.path.basename(os.readlink(link)) if os.path.islink(link) else None


def start_chips():
    """Starts the CH340 and CP2102 models one after the other, each once its predecessor has its
    node, so that they become ttyUSB1 and ttyUSB2 (the lowest numbers free); checks that the
    right driver took each. The models run until the guest powers off."""
    here = os.path.dirname(os.path.abspath(__file__))
    for cable in (CH340, CP2102):
        chip, udc, driver = CHIPS[cable.name]
        directory = os.path.join(CHIPS_DIR, chip)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "model.err"), "w") as err:
            subprocess.Popen([sys.executable, os.path.join(here, "chip_model.py"), chip,
                              "--udc", udc, "--dir", directory], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        up = wait_for(lambda: usb_serial_driver(cable.near) is not None, 30)
        check("the %s model is bound to %s and %s has %s" % (chip, udc, driver, cable.near),
              up and usb_serial_driver(cable.near) == driver and os.path.exists(cable.far),
              "driver %r; model's errors: %s" % (usb_serial_driver(cable.near),
                                                 open(os.path.join(directory, "model.err")).read()))


def chip_udc(cable):
    """The UDC file of the chip's gadget: "" written there disconnects the chip, the
    controller's name connects it again."""
    return "/sys/kernel/config/usb_gadget/%s/UDC" % CHIPS[cable.name][0]


def rig_ctl(*words):
    done = subprocess.run([os.environ["RIG_CTL"], *words], capture_output=True, text=True)
    return check("host: %s" % " ".join(words), done.returncode == 0, done.stdout + done.stderr)


def name_adapter():
    """Gives the USB ports their COM names as a user does: port links com5 to /dev/ttyUSB0,
    com6 to /dev/ttyACM0, com7 and com8 to /dev/ttyUSB1 and /dev/ttyUSB2 (the CH340 and the
    CP2102) in the user's climora/ports directory (XDG_CONFIG_HOME, set here for
    climora and the programs the tests start). The machine's /etc/climora, the host's seen
    read-only, is covered by an empty file system, so that only these links decide; returns
    {cable name: the link's path}."""
    ports = os.path.join(tempfile.mkdtemp(prefix="rig-config-"), "climora", "ports")
    os.makedirs(ports)
    os.environ["XDG_CONFIG_HOME"] = os.path.dirname(os.path.dirname(ports))
    links = {}
    for cable in (ADAPTER, ACM, CH340, CP2102):
        links[cable.name] = os.path.join(ports, cable.com.lower())
        os.symlink(cable.near, links[cable.name])
    if os.path.isdir("/etc/climora"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=4k", "none", "/etc/climora"],
                       check=True)
    return links


def watch_usb():
    """Makes usbmon's text interface available (debugfs), where the drivers test reads what the
    CDC-ACM device receives."""
    if not os.path.isdir("/sys/kernel/debug/usb"):
        subprocess.run(["mount", "-t", "debugfs", "none", "/sys/kernel/debug"], check=True)


def open_raw(path):
    """A port of the guest, raw (nothing echoed back into the cable), at 115200 baud."""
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


def drain(path, quiet=0.1):
    """Drops what reaches path until nothing has come for quiet seconds. QEMU's cables keep what
    was sent to an end that nobody had open and deliver it once the end opens (a closed UART
    would lose it): bytes of an earlier run, which a case must not meet."""
    fd = open_raw(path)
    try:
        while select.select([fd], [], [], quiet)[0]:
            os.read(fd, 4096)
    finally:
        os.close(fd)


def banner_of(command):
    """The banner line of this build, from a run without arguments (no port is opened)."""
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    first = done.stdout.decode("latin-1").split("\n", 1)[0].rstrip("\r")
    check("%s: the banner has its form" % os.path.basename(command[-1]),
          e2e.BANNER_FORM.fullmatch(first) is not None, "banner %r" % first)
    return first


def case_named(name):
    for case in e2e_cases.CASES:
        if case.name == name:
            return case
    raise SystemExit("guest: the e2e case table has no case %r any more" % name)


# On a real line the sensor's hang-up closes its device, which a UART's other end cannot tell
# (the cable carries bytes only): the client's reads and writes keep working and it sees no
# answer, where a pty's client sees its reads and writes fail.
HANG_UP = {
    "failure/hangup-before-command-verbose": e2e_cases.V + "ERROR: No response.\n",
    "failure/hangup-between-commands-verbose": e2e_cases.V + e2e_cases.T +
    "ERROR: No response.\n",
}


def on_cable(name, cable, outcomes=None):
    """The case of tests/e2e with this name, on the cable's near end instead of COM3, and its
    simulator options without --hold (the test holds the port itself: the simulator serves on
    the far end). outcomes: {name: {field: value}}, what to expect instead where the program
    behaves otherwise than on a pty (under Wine)."""
    case = case_named(name)
    changes = dict((outcomes or {}).get(name, {}))
    out = changes.pop("out", HANG_UP.get(name, case.out))
    com = lambda text: text.replace("COM3", cable.com)  # noqa: E731
    outs = tuple(com(o) for o in out) if isinstance(out, tuple) else com(out)
    # The reason line's regex names the pty's node: here only its form is checked (e2e.check).
    return dataclasses.replace(case, args=[com(a) for a in case.args], out=outs,
                               sim=[o for o in case.sim if o != "--hold"], err=None, **changes)


def run_on_cable(sim, cable, case, command, workdir):
    """One run of the case across the cable: both ends drained first, the near end held (flock)
    where the case has the port held, the simulator on the far end. The result as Simulator.run
    gives it (no line settings: the client's are on the other port). The output goes through files,
    which a process that the command leaves behind (a Wine service) cannot keep open."""
    drain(cable.near)
    drain(cable.far)
    log = os.path.join(workdir, "received.log")
    if os.path.exists(log):
        os.remove(log)
    held = None
    if "flock" in case.tags:
        held = os.open(cable.near, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([sim, *cable.sim("--log", log), *case.sim, "--", *command,
                                   *case.args],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
            out.seek(0)
            err.seek(0)
            output = out.read(), err.read()
    finally:
        if held is not None:
            os.close(held)
    received = None
    if os.path.exists(log):
        with open(log, "rb") as f:
            received = f.read()
    return done.returncode, output[0], output[1], received, {}


def run_cases(sim, cable, names, command, banner, crlf, workdir, outcomes=None, title=None):
    """The named cases across the cable, each repeated after a late or cut answer as tests/e2e
    does (a cable passes an answer on byte by byte, the UART, or in packets, the adapter, so
    climora's read window may close inside it: "ERROR: Incomplete response."); each is checked
    under the title, if given, and its name. Any other output, another number above all, fails."""
    repeated = 0
    started = time.monotonic()
    for name in names:
        case = on_cable(name, cable, outcomes)
        problems, repeats = e2e.run_settled(
            case, lambda: run_on_cable(sim, cable, case, command, workdir), banner,
            os.path.basename(command[-1]), crlf)
        repeated += repeats
        check(" ".join(filter(None, (title, cable.name, case.name))), not problems,
              "\n".join(problems))
    print("%s: %d cases in %.1f s, %d run(s) repeated after a late or cut answer"
          % (cable.name, len(names), time.monotonic() - started, repeated), flush=True)


# --- Answers in pieces and at random times across a cable. -------------------------------------
# climora reads once, 1 ms after its command: an answer that comes late or in pieces either
# arrives as a whole line within that read and is the reading, or the run fails ("ERROR: No
# response." for nothing, "ERROR: Incomplete response." for a part). It never prints another
# number: a cut answer that reads as one ("2.00" or "23.00" of "23.45") is a fault.

@dataclasses.dataclass
class Timing:
    """How the simulated sensor answers: after delay ms, in pieces gap ms apart, these texts."""
    delay: int = 0
    pieces: int = 1
    gap: int = 0
    temperature: str = "23.45"
    humidity: str = "41.20"

    def sim(self):
        return ["--delay", str(self.delay), "--pieces", str(self.pieces), "--gap", str(self.gap),
                "--temperature", self.temperature, "--humidity", self.humidity]

    def __str__(self):
        return "delay %d ms, %d piece(s) %d ms apart, %s and %s" % (
            self.delay, self.pieces, self.gap, self.temperature, self.humidity)


# Answers in pieces that the real cable carries as they come: 7 pieces of "23.45\r\n" are one byte
# each.
PIECES = (Timing(pieces=7, gap=1), Timing(pieces=7, gap=2), Timing(pieces=2, gap=1),
          Timing(delay=1, pieces=3, gap=1, temperature="-7.5", humidity="100"))
# Texts the sensor gives in the random runs: signs, lengths from 1 to 5 characters (so that the
# pieces cut them at different places), none that rounds when printed with two decimals.
TEXTS = ("23.45", "-7.5", "100", "0.05", "5", "41.20", "99.9", "-0.5")
# What a run may end with where the timing failed it, and how it is counted.
TIMING_ENDS = {"ERROR: Incomplete response.": "cut", "ERROR: No response.": "silent"}
# A line that climora prints for a reading.
READING = re.compile(r"[+-]?\d+\.\d\d")
OUTCOMES = ("reading", "cut", "silent", "wrong", "other")


def random_timings(rng, count):
    """count timings with a random delay (0-2 ms), 1 to 7 pieces 0 to 2 ms apart and texts."""
    return [Timing(delay=rng.randint(0, 2), pieces=rng.randint(1, 7), gap=rng.randint(0, 2),
                   temperature=rng.choice(TEXTS), humidity=rng.choice(TEXTS))
            for _ in range(count)]


def judge_timing(timing, result, banner):
    """How a run of climora -v -a ended: "reading" (both values exactly), "cut" or "silent" (a
    timing failure, after the temperature at most, and the humidity then not asked for), "wrong"
    (a number that is not the sensor's value) or "other" (anything else)."""
    status, out, err, received, _ = result
    lines = out.decode("latin-1").replace("\r\n", "\n").split("\n")
    values = ["%.2f" % float(timing.temperature), "%.2f" % float(timing.humidity)]
    said = lines[1:-1]
    if any(READING.fullmatch(line) and (at >= len(values) or line != values[at])
           for at, line in enumerate(said)):
        return "wrong"
    if err or lines[0] != banner or lines[-1] != "" or received is None:
        return "other"
    asked = lambda count: re.fullmatch(e2e_cases.sent(*("GT", "GH")[:count]),  # noqa: E731
                                       received) is not None
    if status == 0 and said == values and asked(2):
        return "reading"
    end = TIMING_ENDS.get(said[-1]) if status == 1 and 1 <= len(said) <= 2 else None
    if end and said[:-1] == values[:len(said) - 1]:
        # Under Wine, climora.exe's purge at its end may discard a command that the driver has
        # not yet sent: the sensor never saw it, and climora.exe saw no answer.
        if asked(len(said)) or (end == "silent" and asked(len(said) - 1)):
            return end
    return "other"


def timing_runs(sim, cable, timings, command, banner, workdir, title):
    """climora -v -a across the cable once per timing; checks that no run printed a number other
    than the sensor's or anything but a reading or a timing failure; returns the counts."""
    case = on_cable("reading/both-verbose", cable)
    counts = dict.fromkeys(OUTCOMES, 0)
    bad = []
    started = time.monotonic()
    for timing in timings:
        run = dataclasses.replace(case, sim=timing.sim())
        result = run_on_cable(sim, cable, run, command, workdir)
        end = judge_timing(timing, result, banner)
        counts[end] += 1
        if end in ("wrong", "other"):
            bad.append("%s: %s: status %d, stdout %r, stderr %r, sensor received %r"
                       % (end, timing, result[0], result[1], result[2], result[3]))
    summary = ", ".join("%s %d" % (end, counts[end]) for end in OUTCOMES)
    check("%s %s: %d runs, each the exact values or a timing failure (%s)"
          % (cable.name, title, len(timings), summary), not bad, "\n".join(bad[:10]))
    print("%s %s: %d runs in %.1f s: %s" % (cable.name, title, len(timings),
                                           time.monotonic() - started, summary), flush=True)
    return counts


def pieces_and_random_runs(sim, cable, command, banner, workdir, pieces_count, random_count,
                           seed=None):
    """The answers in pieces of PIECES, each pieces_count times, then random_count runs at random
    timings (the seed printed, so that a failing run can be made again)."""
    for timing in PIECES:
        timing_runs(sim, cable, [timing] * pieces_count, command, banner, workdir,
                    "in pieces (%s)" % timing)
    seed = random.randrange(1 << 32) if seed is None else seed
    print("%s: random timings from seed %d" % (cable.name, seed), flush=True)
    timing_runs(sim, cable, random_timings(random.Random(seed), random_count), command, banner,
                workdir, "at random timings")
