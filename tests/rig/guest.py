"""What the rig's guest tests share (guest_tests.py for climora, guest_wine.py for climora.exe
under Wine): the cables and the adapter's COM name, reporting, and the end-to-end cases of
tests/e2e run across a cable, with climora-sim serving the far end (--line) at real-time priority.

Runs only inside the rig's guest, whose serial ports are its own.
"""

import dataclasses
import fcntl
import os
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import cases as e2e_cases  # noqa: E402  (the case table and its expectations)
import e2e  # noqa: E402  (the checks and the late-answer rule)
from checklist import check, verdict  # noqa: E402


@dataclasses.dataclass
class Cable:
    name: str
    com: str   # the near end, by the name climora opens
    near: str  # the near end's own device node
    far: str   # the other end, where the simulated sensor serves


UART = Cable("UART", "COM2", "/dev/ttyS1", "/dev/ttyS2")
ADAPTER = Cable("FTDI", "COM5", "/dev/ttyUSB0", "/dev/ttyS3")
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


def rig_ctl(*words):
    done = subprocess.run([os.environ["RIG_CTL"], *words], capture_output=True, text=True)
    return check("host: %s" % " ".join(words), done.returncode == 0, done.stdout + done.stderr)


def name_adapter():
    """Gives the adapter its COM name as a user does: a port link com5 to /dev/ttyUSB0 in the
    user's climora/ports directory (XDG_CONFIG_HOME, set here for climora and the programs the
    tests start). The machine's /etc/climora, the host's seen read-only, is covered by an empty
    file system, so that only this link decides; returns the link's path."""
    ports = os.path.join(tempfile.mkdtemp(prefix="rig-config-"), "climora", "ports")
    os.makedirs(ports)
    os.environ["XDG_CONFIG_HOME"] = os.path.dirname(os.path.dirname(ports))
    link = os.path.join(ports, ADAPTER.com.lower())
    os.symlink(ADAPTER.near, link)
    if os.path.isdir("/etc/climora"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=4k", "none", "/etc/climora"],
                       check=True)
    return link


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
    raise SystemExit("guest: tests/e2e/cases.py has no case %r any more" % name)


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
    return dataclasses.replace(case, args=[com(a) for a in case.args], out=outs,
                               sim=[o for o in case.sim if o != "--hold"], **changes)


# The leading number of an answer as climora reads it (blanks first, then a decimal number).
NUMBER = re.compile(r"\s*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)")


def partial_answer_lines(case):
    """What climora prints for an answer of the case of which only a part arrived within its read
    window: a leading part, the rest coming too late ("2.00" and "23.00" of "23.45\r\n"), or a
    trailing part, the rest of the previous answer that came after that window and after the
    purge before the next command ("0.45", "45.00", or no number at all of "\r\n"). A cable
    passes an answer on byte by byte (QEMU's UART, one UDP datagram each) or in USB packets (the
    adapter), so the window may close inside it, which a pty, passing each answer whole, never
    shows."""
    texts = {"--temperature": e2e_cases.T.strip(), "--humidity": e2e_cases.H.strip()}
    for option, value in zip(case.sim, case.sim[1:]):
        if option in texts:
            texts[option] = value
    lines = set()
    for text in texts.values():
        answer = text + "\r\n"
        for at in range(1, len(answer)):
            for part in (answer[:at], answer[at:]):
                number = NUMBER.match(part)
                lines.add("%.2f" % float(number.group(1)) if number
                          else "ERROR: Invalid response.")
    # A whole answer in the wrong place is no matter of timing.
    return lines - {"%.2f" % float(NUMBER.match(t).group(1)) for t in texts.values()
                    if NUMBER.match(t)}


def first_difference(lines, want):
    """The index of the first line where two outputs differ."""
    at = 0
    while at < min(len(lines), len(want)) and lines[at] == want[at]:
        at += 1
    return at


def answer_cut(case, lines, banner, prog):
    """Whether the output (lines) first leaves an accepted one with what a part of an answer
    gives."""
    outs = case.out if isinstance(case.out, tuple) else (case.out,)
    cut = partial_answer_lines(case)
    for accepted in outs:
        want = e2e.expected_text(accepted, banner, prog, False).split("\n")
        at = first_difference(lines, want)
        if at < len(lines) - 1 and at < len(want) - 1 and lines[at] in cut:
            return True
    return False


def timing_miss(case, out, banner, prog):
    """The late-answer rule of tests/e2e, and its form on a cable: an answer of which a part came
    late. Either way the run is repeated; a fault that is not about timing fails every time."""
    lines = out.decode("latin-1").replace("\r", "").split("\n")
    return e2e.timing_miss(case, out, banner, prog) or answer_cut(case, lines, banner, prog)


def run_on_cable(sim, cable, case, command, workdir):
    """One run of the case across the cable: both ends drained first, the near end held (flock)
    where the case has the port held, the simulator on the far end. The result as e2e.run gives
    it (no line settings: the client's are on the other port). The output goes through files,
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
            done = subprocess.run([sim, "--line", cable.far, "--realtime", "--log", log,
                                   *case.sim, "--", *command, *case.args],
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
    """The named cases across the cable, each repeated after a late answer as tests/e2e does;
    each is checked under the title, if given, and its name."""
    repeated = 0
    started = time.monotonic()
    for name in names:
        case = on_cable(name, cable, outcomes)
        problems, repeats = e2e.run_settled(
            case, lambda: run_on_cable(sim, cable, case, command, workdir), banner,
            os.path.basename(command[-1]), crlf, miss=timing_miss)
        repeated += repeats
        check(" ".join(filter(None, (title, cable.name, case.name))), not problems,
              "\n".join(problems))
    print("%s: %d cases in %.1f s, %d run(s) repeated after a late answer"
          % (cable.name, len(names), time.monotonic() - started, repeated), flush=True)
