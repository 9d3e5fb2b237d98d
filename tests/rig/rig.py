#!/usr/bin/env python3
"""The real-drivers rig: Debian's own kernel in a QEMU virtual machine with real serial drivers.

The guest has four 16550A UARTs (8250 driver), an FTDI FT232 USB adapter (ftdi_sio) and a USB
CDC-ACM device of its own (cdc_acm), made by the kernel's serial gadget on dummy_hcd:
    ttyS0            the guest's console, kept in console.log of the run directory
    ttyS1 <-> ttyS2  a null-modem cable between two UARTs
    ttyUSB0 <-> ttyS3  the FTDI adapter, cabled the same way to the last UART
    ttyACM0 <-> ttyGS0  the CDC-ACM device (host side) and the gadget's own end (device side)
dummy_hcd has three controllers: the serial gadget takes the first; the other two are for the
CH340 and CP2102 models (chip_model.py, FunctionFS), which the guest's tests start (ch341 and
cp210x then give ttyUSB1 and ttyUSB2).
The first two cables are UDP sockets on 127.0.0.1, so they carry bytes only, no modem lines; the
third is USB inside the guest: the gadget tells DSR and DCD, cdc_acm sends DTR, RTS and the line
coding. The host's root file system is the guest's, read-only (virtio-9p): a command runs in a
chroot of it, in the directory it was started from, with the build tree's programs and the
host's Python. /tmp, /run, /var/tmp and /dev/shm are the guest's own tmpfs; the host
directories below /tmp, /run and /var/tmp that the command needs (the one it starts in, a file
its words name, this rig) are bound back over it, read-only like the rest. The run directory's
share/ is writable from both sides and holds the command's output while it runs.

    rig.py run [--env NAME=VALUE] -- COMMAND [ARG...]   the command's output and exit status
    rig.py shell                                        an interactive shell in the guest
    rig.py test --climora P --drivers P --sim P --stall-watch P
                                                        climora's real-driver tests, in one boot
    rig.py wine --exe P --probe P --sim P               climora.exe under Wine, in one boot
    rig.py initramfs                                    builds the initramfs, prints its path

While a command runs, the host answers requests that the guest makes with $RIG_CTL (tests/rig/
rig-ctl): `$RIG_CTL unplug` and `$RIG_CTL plug` remove and re-add the USB adapter through the QEMU
monitor (QMP, on a unix socket), `$RIG_CTL hmp TEXT` runs any human monitor command. Each returns
when the host has done it.

Exit status: the command's; 77 when QEMU cannot start here (no qemu-system-x86_64, kernel image or
static busybox): skipped; 124 when the command ran out of time; 125 when the rig itself failed
(the run directory, with the console log, is kept then). The guest is killed on every way out.
RIG_TCG=1 forces QEMU's emulation (TCG) where KVM would be used.
"""

# This file is the rig's command line (on_signal, parse_arguments, main); the rest lives beside it:
#   rig_image.py    the host image: the kernel and its modules, busybox, the initramfs, the Wine
#                   prefix, and the rig's statuses and errors
#   rig_machine.py  the virtual machine: QEMU's command line, its monitor, rig-ctl's requests
#   rig_boot.py     the guest: one boot for one command, its script, its output and status

import argparse
import os
import signal
import sys

from rig_boot import boot
from rig_image import HERE, RIG_FAILED, SKIPPED, RigError, Skip, initramfs, note, wine_prefix


def on_signal(number, frame):
    raise SystemExit(128 + number)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--workdir", default=os.environ.get("RIG_WORKDIR") or
                        os.path.join(os.getcwd(), "build", "rig"),
                        help="cached initramfs and run directories (default: $RIG_WORKDIR or "
                        "./build/rig)")
    # Generous: a host busy with other work slows everything under TCG five to tenfold (a boot
    # of 5 s then takes 50); they catch a rig that hangs.
    parser.add_argument("--timeout", type=float,
                        help="seconds the command may run once the guest is up (default 300, "
                        "for test and wine 600; a shell has no limit)")
    parser.add_argument("--boot-timeout", type=float, default=150,
                        help="seconds the guest may take to come up (default 150)")
    parser.add_argument("--keep", action="store_true", help="keep the run directory")
    parser.add_argument("-v", "--verbose", action="store_true", help="tell the boot time")
    sub = parser.add_subparsers(dest="mode", required=True)
    run = sub.add_parser("run", help="run a command in the guest")
    run.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                     help="set a variable for the command (repeatable)")
    run.add_argument("command", nargs="+")
    shell = sub.add_parser("shell", help="an interactive shell in the guest")
    shell.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    test = sub.add_parser("test", help="the rig's tests in one boot")
    test.add_argument("--climora", required=True, help="the climora program to test")
    test.add_argument("--drivers", required=True, help="the real-driver test program")
    test.add_argument("--sim", required=True, help="climora-sim, the sensor on the far ends")
    test.add_argument("--stall-watch", required=True,
                      help="the program that notes when the guest did not run on time")
    test.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    wine = sub.add_parser("wine", help="climora.exe under Wine on the real drivers, in one boot")
    wine.add_argument("--exe", required=True, help="climora.exe of the Windows build")
    wine.add_argument("--probe", required=True, help="rig_wine_probe.exe of the Windows build")
    wine.add_argument("--sim", required=True, help="climora-sim, the sensor on the far ends")
    wine.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    sub.add_parser("initramfs", help="build the initramfs if needed and print its path")
    return parser.parse_args(argv)


def main(argv):
    options = parse_arguments(argv)
    options.workdir = os.path.abspath(options.workdir)
    if options.timeout is None:
        options.timeout = {"shell": float("inf"), "test": 600, "wine": 600}.get(options.mode, 300)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        if options.mode == "initramfs":
            print(initramfs(options.workdir)[1])
            return 0
        if options.mode == "shell":
            if not os.isatty(0):
                note("shell needs a terminal on standard input")
                return 2
            return boot(options, "shell", [])
        python = "/usr/bin/python3"
        if options.mode == "test":
            options.verbose = True
            return boot(options, "run", [python, os.path.join(HERE, "guest_tests.py"),
                                         "--climora", os.path.abspath(options.climora),
                                         "--drivers", os.path.abspath(options.drivers),
                                         "--sim", os.path.abspath(options.sim),
                                         "--stall-watch", os.path.abspath(options.stall_watch)])
        if options.mode == "wine":
            options.verbose = True
            prefix = wine_prefix(options.workdir, options.exe, options.probe)
            return boot(options, "run", [python, os.path.join(HERE, "guest_wine.py"),
                                         "--exe", os.path.abspath(options.exe),
                                         "--probe", os.path.abspath(options.probe),
                                         "--sim", os.path.abspath(options.sim),
                                         "--prefix", prefix])
        return boot(options, "run", options.command)
    except Skip as reason:
        note("skipped: %s" % reason)
        return SKIPPED
    except RigError as error:
        note("failed: %s" % error)
        return RIG_FAILED
    except KeyboardInterrupt:
        note("interrupted; guest killed")
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
