#!/usr/bin/env python3
"""climora-sim serving on an existing serial device (--line), on this machine.

A pseudo-terminal made by the test stands for the device: the simulator serves on its slave, and
the test is the other end of the cable (the master). No real port of the machine is opened; the
real drivers are the rig's (tests/rig). What a pty cannot show there (a UART's hang-up, a cable
that delivers late) is tested in the rig's guest.

    PYTHONPATH=tests/support line_test.py SIM

Exit status 0 when everything held, 1 otherwise.

Index: Cable, report, read_file, serve, stop (the pty cable and the simulator on it);
answers_log_and_report, rates_and_frames, refusals, runner, hang_up (serving on the line);
refused_or_serving, taken_as_a_terminal, held_exclusively, active_console, consoles (the
devices it refuses); main.
"""

import fcntl
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

from climora_test.checklist import check, verdict


class Cable:
    """A pty pair: the simulator's device (the slave) and the test's end of the cable."""

    def __init__(self):
        self.end, slave = pty.openpty()
        tty.setraw(self.end)
        self.device = os.ttyname(slave)
        os.close(slave)

    def send(self, data):
        os.write(self.end, data)

    def receive(self, until, seconds=5):
        got = b""
        deadline = time.monotonic() + seconds
        while not got.endswith(until):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.end], [], [], left)[0]:
                break
            try:
                got += os.read(self.end, 4096)
            except OSError:  # the simulator closed the device: nobody holds the slave
                break
        return got

    def close(self):
        os.close(self.end)


def report(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return {}


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def serve(sim, cable, work, *options):
    """The simulator standing alone on the cable's device, once it has said its path."""
    process = subprocess.Popen([sim, "--line", cable.device, "--log", work + "/log",
                                "--settings", work + "/settings", *options],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    said = process.stdout.readline().strip()
    return process, said


def stop(process):
    process.terminate()
    out, err = process.communicate(timeout=10)
    return process.returncode, err


def answers_log_and_report(sim, work):
    cable = Cable()
    process, said = serve(sim, cable, work)
    check("standing alone, it names the device it serves", said == cable.device,
          "said %r" % said)
    cable.send(b"\nGT\n")
    temperature = cable.receive(b"\r\n")
    cable.send(b"GH\n")
    humidity = cable.receive(b"\r\n")
    check("it answers GT and GH across the cable", (temperature, humidity) ==
          (b"23.45\r\n", b"41.20\r\n"), "got %r and %r" % (temperature, humidity))

    second = subprocess.run([sim, "--line", cable.device], capture_output=True, text=True,
                            timeout=10)
    check("a second simulator on the same device is refused: it is held exclusively",
          second.returncode == 70 and ("busy" in second.stderr
                                       or "holds it exclusively" in second.stderr),
          "status %d, stderr %r" % (second.returncode, second.stderr))
    status, err = stop(process)
    cable.close()
    check("it ends on SIGTERM without complaint", status == 0 and err == "",
          "status %d, stderr %r" % (status, err))
    check("the log holds every byte received", read_file(work + "/log") == b"\nGT\nGH\n",
          "log %r" % read_file(work + "/log"))
    seen = report(work + "/settings")
    wanted = {"speed": "115200", "custom_rate": "no", "data_bits": "8", "parity": "none",
              "stop_bits": "1", "raw": "yes", "clocal": "on", "hupcl": "on", "crtscts": "off",
              "echo": "off", "icanon": "off"}
    check("the settings report gives the device's own settings: raw 115200 8N1, HUPCL",
          all(seen.get(k) == v for k, v in wanted.items()), "report %r" % seen)


# Rates and frames: what the device takes is set and reported; what it cannot take is refused
# (a pty keeps 8 data bits without parity).
SETTINGS = [
    (["--line-rate", "9600"], 0, {"speed": "9600", "custom_rate": "no"}),
    (["--line-rate", "14400"], 0, {"speed": "14400", "custom_rate": "yes"}),
    (["--line-frame", "8N2"], 0, {"data_bits": "8", "parity": "none", "stop_bits": "2"}),
    (["--line-frame", "7E1"], 70, None),
    (["--line-frame", "8O1"], 70, None),
]


def rates_and_frames(sim, work):
    for options, status, wanted in SETTINGS:
        cable = Cable()
        process, said = serve(sim, cable, work, *options)
        if status == 0:
            cable.send(b"GT\n")
            answer = cable.receive(b"\r\n")
            code, err = stop(process)
            seen = report(work + "/settings")
            check("%s: set and reported" % " ".join(options),
                  answer == b"23.45\r\n" and code == 0
                  and all(seen.get(k) == v for k, v in wanted.items()),
                  "answer %r, status %d, stderr %r, report %r" % (answer, code, err, seen))
        else:
            out, err = process.communicate(timeout=10)
            check("%s: refused by the device, status 70" % " ".join(options),
                  process.returncode == 70 and "cannot set" in err,
                  "status %d, stderr %r" % (process.returncode, err))
        cable.close()


def refusals(sim):
    cable = Cable()
    for options, status, said in [
        (["--line", "/dev/null"], 70, "cannot serve on /dev/null"),
        (["--line", "/nonexistent/ttyX"], 70, "cannot open /nonexistent/ttyX"),
        (["--line", cable.device, "--cooked-start"], 2, "--line excludes"),
        (["--line", cable.device, "--com", "3", "--", "true"], 2, "--line excludes"),
        (["--line", cable.device, "--hold", "--", "true"], 2, "--line excludes"),
        (["--line", cable.device, "--no-port", "--", "true"], 2, "--line excludes"),
        (["--line-rate", "9600"], 2, "need --line"),
        (["--line-frame", "8N1", "--com", "3", "--", "true"], 2, "need --line"),
        (["--line", cable.device, "--line-frame", "9N1"], 2, "--line-frame takes"),
        (["--line", cable.device, "--line-frame", "8X1"], 2, "--line-frame takes"),
        (["--line", cable.device, "--line-frame", "8N3"], 2, "--line-frame takes"),
        (["--line", cable.device, "--line-frame", "8N"], 2, "--line-frame takes"),
        (["--line", cable.device, "--line-rate", "10"], 2, "bad number of baud"),
    ]:
        done = subprocess.run([sim, *options], capture_output=True, text=True, timeout=10)
        check("%s: status %d" % (" ".join(options).replace(cable.device, "DEVICE"), status),
              done.returncode == status and said in done.stderr,
              "status %d, stderr %r" % (done.returncode, done.stderr))
    cable.close()


# The command of the runner: it talks to the simulator through the cable's end it inherits, and
# says whether it sees the machine's own /dev (where the device lies) or a private one.
CLIENT = r"""
import os, select, sys, time
end = int(sys.argv[1])
print("device visible:", os.path.exists(sys.argv[2]))
os.write(end, b"\nGT\n")
got = b""
deadline = time.monotonic() + 5
while not got.endswith(b"\r\n") and select.select([end], [], [], deadline - time.monotonic())[0]:
    got += os.read(end, 64)
print("answer:", got)
os.write(end, b"GH\n")  # sent as it ends: the drain takes it
sys.exit(4)
"""


def runner(sim, work):
    cable = Cable()
    done = subprocess.run([sim, "--line", cable.device, "--log", work + "/log", "--silent", "GH",
                           "--", sys.executable, "-c", CLIENT, str(cable.end), cable.device],
                          capture_output=True, text=True, timeout=30, pass_fds=(cable.end,))
    check("the runner on a device: the command keeps the machine's /dev, talks across the cable "
          "and its status comes back",
          done.returncode == 4 and done.stdout ==
          "device visible: True\nanswer: b'23.45\\r\\n'\n" and done.stderr == "",
          "status %d, stdout %r, stderr %r" % (done.returncode, done.stdout, done.stderr))
    check("what the command sent as it ended is logged", read_file(work + "/log") ==
          b"\nGT\nGH\n", "log %r" % read_file(work + "/log"))
    cable.close()


def hang_up(sim, work):
    cable = Cable()
    process, _ = serve(sim, cable, work, "--hangup-after", "1")
    cable.send(b"GT\n")
    first = cable.receive(b"\r\n")
    cable.send(b"GH\n")
    after = cable.receive(b"\r\n", seconds=0.5)
    code, err = stop(process)
    check("a hang-up closes the device: after it, the sensor is silent",
          first == b"23.45\r\n" and after == b"" and code == 0,
          "first %r, after %r, status %d, stderr %r" % (first, after, code, err))
    check("the byte that met the hang-up is logged",
          read_file(work + "/log") in (b"GT\nG", b"GT\nGH\n"), "log %r" % read_file(work + "/log"))
    cable.close()


# A program whose controlling terminal is the device: a session of its own, the device taken as
# its terminal; it says so and waits until its standard input closes.
HOLDER = r"""
import fcntl, os, sys, termios
os.setsid()
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
print("ready", flush=True)
sys.stdin.read()
"""


def refused_or_serving(argv, **options):
    """Runs the simulator; (status, stderr), or (None, "still serving") when it took the device
    and was still serving on it after 10 s (then stopped)."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               **options)
    try:
        _, err = process.communicate(timeout=10)
        return process.returncode, err
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, "still serving"


def taken_as_a_terminal(sim):
    """The controlling terminal of another session, and the simulator's own."""
    cable = Cable()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, cable.device], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    ready = holder.stdout.readline().strip() == "ready"
    status, err = refused_or_serving([sim, "--line", cable.device])
    holder.stdin.close()
    holder.wait(timeout=10)
    check("the controlling terminal of another session is refused",
          ready and status == 70 and "controlling terminal" in err,
          "holder ready %s, status %s, stderr %r" % (ready, status, err))

    def own_terminal():
        fd = os.open(cable.device, os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
        os.close(fd)

    status, err = refused_or_serving([sim, "--line", cable.device], start_new_session=True,
                                     preexec_fn=own_terminal)
    check("its own controlling terminal is refused",
          status == 70 and "controlling terminal" in err, "status %s, stderr %r" % (status, err))
    cable.close()


def held_exclusively(sim):
    """A device another program holds with TIOCEXCL: root may open it all the same, and is
    refused then; anyone else cannot open it."""
    cable = Cable()
    held = os.open(cable.device, os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(held, termios.TIOCEXCL)
    status, err = refused_or_serving([sim, "--line", cable.device])
    said = "holds it exclusively" if os.geteuid() == 0 else "busy"
    check("a device held with TIOCEXCL by another program is refused",
          status == 70 and said in err, "status %s, stderr %r" % (status, err))
    os.close(held)
    cable.close()


def active_console():
    """The device numbers of the first console the kernel writes to (/sys), or None."""
    try:
        with open("/sys/class/tty/console/active") as f:
            name = f.read().split()[-1]
        with open("/sys/class/tty/%s/dev" % name) as f:
            return tuple(int(n) for n in f.read().split(":"))
    except (OSError, IndexError, ValueError):
        return None


CONSOLES = [("/dev/console", (5, 1)), ("/dev/tty", (5, 0)), ("/dev/tty0", (4, 0)),
            ("/dev/tty63", (4, 63)), ("the kernel's active console", active_console())]


def consoles(sim):
    """Nodes with the numbers of a console, on a nodev tmpfs of a private mount namespace: the
    simulator must refuse them by their numbers, and even one that tried could not open them."""
    if os.geteuid() != 0:
        print("[ SKIP ] consoles: making device nodes needs root")
        return
    for name, numbers in CONSOLES:
        if numbers is None:
            continue
        with tempfile.TemporaryDirectory(prefix="climora-sim-nodes-") as place:
            script = ('mount -t tmpfs -o nodev,mode=0755 console "$1" && '
                      'mknod "$1/node" c %d %d && exec "$2" --line "$1/node"' % numbers)
            status, err = refused_or_serving(["unshare", "-m", "sh", "-c", script, "sh", place,
                                              sim])
        check("a node with the numbers of %s (%d:%d) is refused as a console" % (name, *numbers),
              status == 70 and "a console of the machine" in err,
              "status %s, stderr %r" % (status, err))


def main():
    sim = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="climora-sim-line-") as work:
        answers_log_and_report(sim, work)
        rates_and_frames(sim, work)
        refusals(sim)
        runner(sim, work)
        hang_up(sim, work)
    taken_as_a_terminal(sim)
    held_exclusively(sim)
    consoles(sim)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
