#!/usr/bin/python3
"""Inside the rig's guest (rig.py wine): climora.exe under Wine on the real drivers, in one boot
with one wineserver.

  1. Wine's prefix: the host's, read-only over 9p, under an overlay whose writable layer lies on
     the guest's tmpfs; COM1 (the guest's console) stays no port;
  2. the Win32 calls behind the port on the UART, the FTDI adapter, the CDC-ACM device and the
     CH340 and CP2102 adapters (models of the chips under the real ch341 and cp210x drivers)
     (wine_probe.exe): the modem status, DTR and RTS as the driver sees them, the line settings
     Wine leaves, a second open of the port;
  3. end-to-end cases of tests/e2e with climora.exe on the five cables, climora-sim serving the
     far end;
  4. answers in pieces and at random timings on the UART: each run prints the sensor's values
     or a timing failure, never another number.

Exit status 0 when everything passed, 1 otherwise, 2 outside the rig.

Index: the case selection and what Wine changes in it (CASES, PIECES_RUNS, RANDOM_RUNS, OUTCOMES,
MODEM); the prefix (overlay_prefix, dosdevices, com1_is_no_port); the Win32 calls (Probe,
driver_lines, line_settings_problems, win32_calls); main (parts 1 to 4 in order).
"""

import argparse
import dataclasses
import fcntl
import os
import struct
import subprocess
import sys
import tempfile
import termios

from guest import ACM, ADAPTER, CH340, CP2102, UART, banner_of, check, e2e_cases, finish, \
    inside_rig, pieces_and_random_runs, run_cases, start_chips, uptime

# The cases of tests/e2e that run with climora.exe on each cable.
CASES = (
    "reading/both", "reading/both-verbose", "failure/no-answer-verbose",
    "failure/no-answer-both-verbose", "failure/invalid-temperature-both-verbose",
    "failure/invalid-humidity-verbose", "failure/port-held-verbose",
    "failure/answer-in-pieces-verbose",
)
# Runs of each answer in pieces (guest.PIECES) and at random timings, on the UART only: a run of
# climora.exe costs more than twice one of climora (about 1.2 s against 0.5 s under TCG).
PIECES_RUNS = 4
RANDOM_RUNS = 40
# Wine takes no lock on the port and honours none that a Linux program holds: climora.exe reads
# from a port held by another program, on a real driver as on a pty.
OUTCOMES = {"failure/port-held-verbose": {"out": e2e_cases.V + e2e_cases.T, "status": 0,
                                          "log": e2e_cases.sent("GT")}}
MS_CTS_ON, MS_DSR_ON, MS_RLSD_ON = 0x10, 0x20, 0x80
# GetCommModemStatus while the far end is closed. QEMU's UART and FTDI emulation report CTS, DSR
# and DCD on, always (the cable carries no lines); cdc_acm reports CTS always and DSR and DCD as
# the device tells, which the serial gadget does while its tty is open. ch341 and cp210x report
# what the chip's inputs are: the models' are a ready sensor's, CTS, DSR and DCD on.
MODEM = {UART.name: MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON,
         ADAPTER.name: MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, ACM.name: MS_CTS_ON,
         CH340.name: MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON,
         CP2102.name: MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON}


def overlay_prefix(lower):
    """The host's prefix, writable here: an overlay with its upper layer on the guest's tmpfs."""
    base = tempfile.mkdtemp(prefix="wine-", dir="/tmp")
    upper, work, prefix = (os.path.join(base, d) for d in ("upper", "work", "prefix"))
    for d in (upper, work, prefix):
        os.mkdir(d)
    subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                    % (lower, upper, work), "climora-prefix", prefix], check=True)
    return prefix


def dosdevices(prefix):
    """The prefix's device names and where they lead (None: not a link)."""
    directory = os.path.join(prefix, "dosdevices")
    return {name: os.readlink(os.path.join(directory, name))
            if os.path.islink(os.path.join(directory, name)) else None
            for name in os.listdir(directory)}


def com1_is_no_port(prefix, when):
    devices = dosdevices(prefix)
    check("%s: COM1 is no port (dosdevices/com1 a directory), nothing leads to /dev/ttyS0" % when,
          "com1" in devices and devices["com1"] is None
          and os.path.isdir(os.path.join(prefix, "dosdevices", "com1"))
          and "/dev/ttyS0" not in devices.values(), "dosdevices: %r" % devices)


class Probe:
    """wine_probe.exe, asked one line at a time. Its error output goes to a file: the Wine
    services that its start leaves running inherit the descriptors, so a pipe never ends."""

    def __init__(self, exe, workdir):
        self.errors = open(os.path.join(workdir, "probe.err"), "w+")
        self.process = subprocess.Popen(["wine", exe], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, text=True)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\r\n")

    def end(self):
        self.process.stdin.close()
        self.process.wait(timeout=120)
        self.errors.seek(0)
        return self.process.returncode, self.errors.read()


def driver_lines(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]


def line_settings_problems(fd):
    """What differs from 115200 8N1 raw without flow control in the driver's settings."""
    iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(fd)
    wanted = [("ispeed", ispeed, termios.B115200), ("ospeed", ospeed, termios.B115200),
              ("data bits", cflag & termios.CSIZE, termios.CS8),
              ("parity, 2 stop bits, RTS/CTS", cflag & (termios.PARENB | termios.CSTOPB |
                                                       termios.CRTSCTS), 0),
              ("XON/XOFF, CR and LF mapping", iflag & (termios.IXON | termios.IXOFF |
                                                      termios.ICRNL | termios.INLCR), 0),
              ("output processing", oflag & termios.OPOST, 0),
              ("canonical, echo, signals", lflag & (termios.ICANON | termios.ECHO |
                                                   termios.ISIG), 0)]
    return ["%s: %#o, expected %#o" % (name, got, want) for name, got, want in wanted
            if got != want]


def win32_calls(probe, cable, com):
    """The port's Win32 calls under Wine, with the driver's own view between them."""
    name = "%s (%s, %s)" % (cable.name, com, cable.near)
    answer = probe.ask("open a " + com)
    if not check("%s: climora's serial class opens the port" % name, answer == "ok", answer):
        return
    view = os.open(cable.near, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tiocm_up = termios.TIOCM_DTR | termios.TIOCM_RTS
        check("%s: opened, DTR and RTS are up at the driver" % name,
              driver_lines(view) & tiocm_up == tiocm_up, "lines %#x" % driver_lines(view))
        problems = line_settings_problems(view)
        check("%s: the driver runs 115200 8N1, raw, without flow control" % name, not problems,
              "\n".join(problems))
        # On a pty Wine's call fails (error 50).
        answer = probe.ask("modem a")
        check("%s: GetCommModemStatus gives the driver's lines (%#x)" % (name, MODEM[cable.name]),
              answer == "ok %#x" % MODEM[cable.name], answer)
        for function, line, up in (("CLRDTR", termios.TIOCM_DTR, False),
                                   ("CLRRTS", termios.TIOCM_RTS, False),
                                   ("SETDTR", termios.TIOCM_DTR, True),
                                   ("SETRTS", termios.TIOCM_RTS, True)):
            answer = probe.ask("escape a " + function)
            check("%s: EscapeCommFunction %s reaches the driver" % (name, function),
                  answer == "ok" and bool(driver_lines(view) & line) == up,
                  "answer %r, lines %#x" % (answer, driver_lines(view)))
        # Windows refuses a second open of a port opened without sharing; Wine opens it again
        # on a real driver as on a pty.
        answer = probe.ask("open b " + com)
        check("%s: a second CreateFileA of the open port succeeds under Wine" % name,
              answer == "ok", answer)
        if answer == "ok":
            check("%s: the second handle closes" % name, probe.ask("close b") == "ok")
    finally:
        os.close(view)
    check("%s: the port closes" % name, probe.ask("close a") == "ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="climora.exe")
    parser.add_argument("--probe", required=True, help="wine_probe.exe")
    parser.add_argument("--sim", required=True, help="climora-sim")
    parser.add_argument("--prefix", required=True, help="the Wine prefix made on the host")
    options = parser.parse_args()
    if not inside_rig():
        return 2
    start = uptime()
    # The chips' ttyUSB nodes exist before Wine starts, so that its mount manager names them.
    start_chips()
    prefix = overlay_prefix(options.prefix)
    os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                      WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    os.environ.pop("DISPLAY", None)
    com1_is_no_port(prefix, "before Wine")
    # One wineserver for every Wine process of this boot: the first start of a prefix (its
    # services) costs most of the time.
    subprocess.run(["wineserver", "-p"], check=True)
    workdir = tempfile.mkdtemp(prefix="rig-wine-")
    probe = Probe(options.probe, workdir)
    began = uptime()
    answer = probe.ask("open a COM1")
    print("wine: first program answered after %.1f s" % (uptime() - began), flush=True)
    check("COM1: climora's serial class cannot open it", answer.startswith("fail"), answer)
    com1_is_no_port(prefix, "with Wine running")
    # Wine's mount manager names the USB ports itself, as Windows names a USB adapter: the COM
    # name whose link leads to /dev/ttyUSB0, and those leading to /dev/ttyACM0, /dev/ttyUSB1 and
    # /dev/ttyUSB2.
    usb = []
    for cable in (ADAPTER, ACM, CH340, CP2102):
        names = [n.upper() for n, target in dosdevices(prefix).items() if target == cable.near]
        if check("Wine names %s: a dosdevices comN leads to %s" % (cable.name, cable.near),
                 len(names) == 1, "dosdevices: %r" % dosdevices(prefix)):
            print("wine: %s is %s" % (cable.near, names[0]))
            usb.append(dataclasses.replace(cable, com=names[0]))
    win32_calls(probe, UART, UART.com)
    for cable in usb:
        win32_calls(probe, cable, cable.com)
    status, err = probe.end()
    check("wine_probe.exe ends cleanly", status == 0 and err == "",
          "status %d, stderr %r" % (status, err))

    exe = ["wine", options.exe]
    banner = banner_of(exe)
    run_cases(options.sim, UART, CASES, exe, banner, True, workdir, OUTCOMES)
    for cable in usb:
        run_cases(options.sim, cable, CASES, exe, banner, True, workdir, OUTCOMES)
    pieces_and_random_runs(options.sim, UART, exe, banner, workdir, PIECES_RUNS, RANDOM_RUNS)
    subprocess.run(["wineserver", "-k"])
    return finish(start)


if __name__ == "__main__":
    sys.exit(main())
