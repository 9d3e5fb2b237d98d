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

import argparse
import ctypes
import glob
import gzip
import hashlib
import json
import lzma
import os
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time

SKIPPED = 77
TIMED_OUT = 124
RIG_FAILED = 125

HERE = os.path.dirname(os.path.abspath(__file__))
# The modules the guest loads, each after what it depends on (the kernel's own order): the 9p
# file system over virtio, the USB host controller with the FTDI driver, overlayfs (a Wine
# prefix of the host made writable), and the CDC-ACM cable: dummy_hcd (a USB host and device
# controller in one), the serial gadget with its ACM function, and cdc_acm, which binds to the
# gadget's device; usbmon, where the tests see what the gadget receives; FunctionFS and the ch341
# and cp210x drivers, for the models of those chips on dummy_hcd's other two controllers (num=3).
# The initramfs has no modprobe, so the ACM function, which g_serial asks for by name at load, is
# loaded before it. Each entry is a module name and its options. The 8250 UART driver is built
# into Debian's kernel.
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "xhci_pci", "ftdi_sio", "overlay",
           "dummy_hcd num=3", "usb_f_acm", "g_serial use_acm=1", "cdc_acm", "usbmon", "usb_f_fs",
           "ch341", "cp210x")
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# QEMU's names for the adapter and the chardev of its cable.
ADAPTER_ID = "ftdi"
ADAPTER = {"driver": "usb-serial", "id": ADAPTER_ID, "bus": "xhci.0", "chardev": "usbcable",
           "always-plugged": True}
MSIZE = 262144
# Directories of the host's root that the guest covers with its own tmpfs.
SCRATCH = ("/tmp", "/run", "/var/tmp")


class RigError(Exception):
    """The rig itself failed (not the command); status 125."""


class Skip(Exception):
    """QEMU cannot start on this machine; status 77."""


def note(text):
    print("rig: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# What the guest is made of.

def find_kernel():
    """(image, version, modules directory) of the newest kernel with its modules installed, or
    of $RIG_KERNEL."""
    images = [os.environ["RIG_KERNEL"]] if os.environ.get("RIG_KERNEL") else \
        glob.glob("/boot/vmlinuz-*")

    def version_key(path):
        return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", path)]

    for image in sorted(images, key=version_key, reverse=True):
        version = os.path.basename(image)[len("vmlinuz-"):]
        modules = os.path.join("/lib/modules", version)
        if os.access(image, os.R_OK) and os.path.isdir(modules):
            return image, version, modules
    raise Skip("no kernel image with its modules (Debian package linux-image-amd64)")


def is_static_elf(path):
    """Whether path is an ELF executable without a program interpreter (statically linked)."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] != b"\x7fELF" or head[4] != 2:
                return False
            phoff = int.from_bytes(head[32:40], "little")
            phentsize = int.from_bytes(head[54:56], "little")
            phnum = int.from_bytes(head[56:58], "little")
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    PT_INTERP = 3
    return all(int.from_bytes(table[i:i + 4], "little") != PT_INTERP
               for i in range(0, len(table), phentsize))


def find_busybox():
    candidates = [os.environ["RIG_BUSYBOX"]] if os.environ.get("RIG_BUSYBOX") else \
        ["/bin/busybox", "/usr/bin/busybox"]
    for path in candidates:
        if is_static_elf(path):
            return path
    raise Skip("no statically linked busybox (Debian package busybox-static)")


def find_qemu():
    qemu = os.environ.get("RIG_QEMU") or shutil.which("qemu-system-x86_64")
    if not qemu or not os.access(qemu, os.X_OK):
        raise Skip("no qemu-system-x86_64 (Debian package qemu-system-x86)")
    return qemu


def module_chain(version):
    """[(module path, options)] in load order: each module of MODULES after its dependencies, as
    modprobe lists them, every module once."""
    modprobe = shutil.which("modprobe") or "/sbin/modprobe"
    if not os.access(modprobe, os.X_OK):
        raise Skip("no modprobe (Debian package kmod)")
    chain, seen = [], set()
    for entry in MODULES:
        name, _, options = entry.partition(" ")
        listing = subprocess.run([modprobe, "-S", version, "--show-depends", name],
                                 capture_output=True, text=True)
        if listing.returncode != 0:
            raise Skip("kernel %s lacks module %s: %s" % (version, name, listing.stderr.strip()))
        for line in listing.stdout.splitlines():
            words = line.split(None, 2)
            if len(words) < 2 or words[0] != "insmod":  # "builtin NAME": nothing to load
                continue
            if words[1] not in seen:
                seen.add(words[1])
                chain.append((words[1], words[2].strip() if len(words) > 2 else ""))
        if options:  # for the module itself, which modprobe lists last
            at = [os.path.basename(p).split(".ko")[0].replace("-", "_") for p, _ in chain].index(
                name.replace("-", "_"))
            chain[at] = (chain[at][0], (chain[at][1] + " " + options).strip())
    return chain


def module_bytes(path):
    """The module as insmod takes it: uncompressed."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    return data


# The guest's first program (busybox sh). It mounts the host's root and the share, runs what the
# share's config asks in a chroot of the host's root, records the exit status and powers off.
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "init: started at $(cut -d' ' -f1 /proc/uptime) s"
@INSMOD@
nine() { mount -t 9p -o trans=virtio,version=9p2000.L,msize=@MSIZE@,$3 "$1" "$2"; }
mkdir -p /host /share
# The host's root is read-only here and does not change during a run: its pages may be cached
# (without, every start of a program reads it again over 9p, slowly under TCG).
nine host /host ro,cache=loose || echo "init: no host root"
nine share /share rw || echo "init: no share"
. /share/config
# devtmpfs has no pts directory: made here, for the pseudo-terminals of the USB chips' models.
mkdir -p /dev/pts
mount --rbind /dev /host/dev
mount -t devpts -o newinstance,ptmxmode=0666 devpts /host/dev/pts 2>/dev/null
mount -t tmpfs shm /host/dev/shm 2>/dev/null
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
# The guest's own tmpfs covers the host's scratch places; the host directories below them that
# the command needs (a tree cloned under /tmp) are bound back over it, read-only as the rest.
i=0
while read -r d; do
    mkdir -p "/keep/$i" && mount --bind "/host$d" "/keep/$i" || echo "init: cannot keep $d"
    i=$((i + 1))
done < /share/expose
for d in @SCRATCH@; do mount -t tmpfs -o mode=1777 tmp "/host$d"; done
i=0
while read -r d; do
    mkdir -p "/host$d" && mount --bind "/keep/$i" "/host$d" || echo "init: cannot expose $d"
    i=$((i + 1))
done < /share/expose
mkdir -p "/host$RIG_SHARE" 2>/dev/null
mount --bind /share "/host$RIG_SHARE"
# The adapter and the CDC-ACM device appear once their USB buses have been enumerated.
for node in /dev/ttyUSB0 /dev/ttyACM0 /dev/ttyGS0; do
    for i in $(seq 100); do [ -e $node ] && break; sleep 0.05; done
    [ -e $node ] || echo "init: no $node"
done
cut -d' ' -f1 /proc/uptime > /share/ready
run() { env -i /bin/chroot /host /bin/sh "$RIG_SHARE/command.sh"; }
if [ "$RIG_MODE" = shell ]; then
    stty -F /dev/ttyS0 rows "$RIG_ROWS" cols "$RIG_COLS" 2>/dev/null
    setsid -c sh -c 'env -i /bin/chroot /host /bin/sh "$0"' "$RIG_SHARE/command.sh" \
        </dev/ttyS0 >/dev/ttyS0 2>&1
else
    run </dev/null >/share/stdout 2>/share/stderr
fi
echo $? > /share/status.new && mv /share/status.new /share/status
sync
poweroff -f
"""


def init_script(chain):
    lines = ["insmod /modules/%s %s" % (os.path.basename(path).split(".ko")[0] + ".ko", options)
             for path, options in chain]
    return INIT.replace("@INSMOD@", "\n".join(l.rstrip() for l in lines)).replace(
        "@MSIZE@", str(MSIZE)).replace("@SCRATCH@", " ".join(SCRATCH))


class Cpio:
    """A cpio archive in the kernel's "newc" format."""

    def __init__(self):
        self.parts = []
        self.inode = 1

    def add(self, name, mode, data=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = (self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(name_bytes), 0)
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.parts += [header, name_bytes, b"\0" * (-(len(header) + len(name_bytes)) % 4),
                       data, b"\0" * (-len(data) % 4)]

    def bytes(self):
        self.add("TRAILER!!!", 0)
        return b"".join(self.parts)


def pvh_entry(elf):
    """Whether an uncompressed kernel has the entry point QEMU boots it by (a PVH note)."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff = int.from_bytes(elf[32:40], "little")
    phentsize = int.from_bytes(elf[54:56], "little")
    for i in range(int.from_bytes(elf[56:58], "little")):
        header = elf[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        PT_NOTE = 4
        if int.from_bytes(header[0:4], "little") != PT_NOTE:
            continue
        at = int.from_bytes(header[8:16], "little")
        end = at + int.from_bytes(header[32:40], "little")
        while at + 12 <= end:
            namesz, descsz, kind = (int.from_bytes(elf[at + k:at + k + 4], "little")
                                    for k in (0, 4, 8))
            name = elf[at + 12:at + 12 + namesz]
            XEN_ELFNOTE_PHYS32_ENTRY = 18
            if name == b"Xen\0" and kind == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def bootable_kernel(image, version, workdir):
    """The kernel to boot: the image's own uncompressed ELF where it has a PVH entry (under TCG
    the guest would spend about 4 s unpacking itself), else the image as it is. The ELF is kept
    in workdir while the image does not change."""
    target = os.path.join(workdir, "vmlinux-%s" % version)
    st = os.stat(image)
    key = "%s %d %d" % (image, st.st_size, st.st_mtime_ns)
    if read_text(target + ".key") == key and os.path.exists(target):
        return target
    with open(image, "rb") as f:
        data = f.read()
    elf = None
    xz = data.find(b"\xfd7zXZ\x00")
    if xz >= 0:
        try:
            elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[xz:])
        except lzma.LZMAError:
            elf = None
    if not elf or not pvh_entry(elf):
        return image
    write_atomically(workdir, target, elf)
    write_atomically(workdir, target + ".key", key.encode())
    return target


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def write_atomically(workdir, path, data):
    """Made beside and renamed: a rig started meanwhile sees the old file or the new one."""
    os.makedirs(workdir, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=workdir, prefix=".new-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def initramfs(workdir):
    """The kernel to boot and the path of the initramfs for it, made again when its inputs
    changed: busybox, the modules, the init script."""
    image, version, _ = find_kernel()
    busybox = find_busybox()
    chain = module_chain(version)
    script = init_script(chain)
    key = hashlib.sha256(script.encode())
    for path in [busybox] + [p for p, _ in chain]:
        st = os.stat(path)
        key.update(("%s %d %d\n" % (path, st.st_size, st.st_mtime_ns)).encode())
    key = key.hexdigest()
    kernel = bootable_kernel(image, version, workdir)
    target = os.path.join(workdir, "initramfs-%s.cpio" % version)
    if read_text(target + ".key") == key and os.path.exists(target):
        return kernel, target
    archive = Cpio()
    for directory in ("bin", "dev", "proc", "sys", "modules"):
        archive.add(directory, stat.S_IFDIR | 0o755)
    archive.add("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    archive.add("init", stat.S_IFREG | 0o755, script.encode())
    with open(busybox, "rb") as f:
        archive.add("bin/busybox", stat.S_IFREG | 0o755, f.read())
    for path, _ in chain:
        name = os.path.basename(path).split(".ko")[0] + ".ko"
        archive.add("modules/" + name, stat.S_IFREG | 0o644, module_bytes(path))
    write_atomically(workdir, target, archive.bytes())
    write_atomically(workdir, target + ".key", key.encode())
    return kernel, target


# ---------------------------------------------------------------------------------------------
# The virtual machine.

def free_udp_ports(count):
    """Ports free on 127.0.0.1 now, chosen by the kernel, so that rigs at once do not collide."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


class QemuCrashed(Exception):
    """QEMU itself died of a signal while the guest ran: a fault of the emulator (seen now and then
    under TCG while the USB adapter is removed), never of what runs in the guest."""


class KvmBroken(Exception):
    """QEMU died at start under KVM, or the guest showed no sign of life under it."""


# Under KVM the guest's init starts within about a second. Some machines (inside another virtual
# machine) offer a /dev/kvm that runs simple code but never gets the kernel going, or on which
# QEMU aborts at once (a CPU register that KVM refuses to set: "failed to set MSR ...").
KVM_LIFE_SECONDS = 10


def kvm_verdict_path(workdir):
    return os.path.join(workdir, "kvm-broken")


def boot_id():
    return read_text("/proc/sys/kernel/random/boot_id") or "?"


def kvm_usable(workdir):
    """KVM unless RIG_TCG asks for TCG, /dev/kvm cannot be opened, or KVM has already failed to
    boot the guest since this machine started."""
    if os.environ.get("RIG_TCG", "") not in ("", "0"):
        return False
    if read_text(kvm_verdict_path(workdir)) == boot_id():
        return False
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
        return True
    except OSError:
        return False


def udp_cable(id_a, id_b, ports):
    """Two chardevs that send to each other: what one end sends, the other receives."""
    return ["-chardev", "udp,id=%s,host=127.0.0.1,port=%d,localaddr=127.0.0.1,localport=%d"
            % (id_a, ports[1], ports[0]),
            "-chardev", "udp,id=%s,host=127.0.0.1,port=%d,localaddr=127.0.0.1,localport=%d"
            % (id_b, ports[0], ports[1])]


def qemu_command(qemu, kernel, initrd, run, console, qmp_path, kvm):
    ports = free_udp_ports(4)
    adapter = ",".join("%s=%s" % (k, ("on" if v is True else v)) for k, v in ADAPTER.items()
                       if k != "driver")
    return [
        qemu, "-machine", "pc", *(["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg"]),
        "-m", "512", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        # no_timer_check: under TCG on a loaded host the kernel's check of the IO-APIC timer can
        # miss its ticks and panic ("IO-APIC + timer doesn't work"); the emulated timer is fine.
        "-append", "console=ttyS0 loglevel=3 panic=-1 rdinit=/init no_timer_check",
        *console,
        "-serial", "chardev:console",
        *udp_cable("uart1", "uart2", ports[0:2]),
        "-serial", "chardev:uart1", "-serial", "chardev:uart2",
        *udp_cable("uart3", ADAPTER["chardev"], ports[2:4]),
        "-serial", "chardev:uart3",
        "-device", "qemu-xhci,id=xhci",
        "-device", "usb-serial," + adapter,
        "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,"
                   "multidevs=remap",
        "-virtfs", "local,path=%s,mount_tag=share,security_model=none,multidevs=remap"
                   % os.path.join(run, "share"),
        "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
    ]


def die_with_parent():
    """In the QEMU child before exec: killed when the rig dies, however it dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Qmp:
    """QEMU's machine monitor protocol, on its unix socket."""

    def __init__(self, path, deadline, alive):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline or not alive():
                    self.sock.close()
                    raise RigError("QEMU's monitor did not come up at " + path)
                time.sleep(0.02)
        self.buffer = b""
        self.events = []
        self.message(deadline)  # the greeting
        self.execute("qmp_capabilities")

    def message(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise RigError("QEMU's monitor did not answer")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RigError("QEMU's monitor closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, timeout=10, **arguments):
        """The command's "return" value; RigError with QEMU's words for an "error"."""
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.message(deadline)
            if "event" in answer:
                self.events.append(answer)
            elif "error" in answer:
                raise RigError("%s: %s" % (command, answer["error"].get("desc", answer)))
            elif "return" in answer:
                return answer["return"]

    def wait_event(self, name, timeout, **data):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and all(event.get("data", {}).get(k) == v
                                                  for k, v in data.items()):
                    self.events.remove(event)
                    return event
            self.events.append(self.message(deadline))

    def close(self):
        self.sock.close()


class Guest:
    """One boot of the virtual machine, running one command."""

    def __init__(self, workdir, mode, command_script, exposed, timeout, boot_timeout, verbose,
                 keep=False, kvm=None):
        self.workdir = workdir
        self.mode = mode
        self.timeout = timeout
        self.boot_timeout = boot_timeout
        self.verbose = verbose
        self.keep = keep
        self.kvm = kvm_usable(workdir) if kvm is None else kvm
        self.process = None
        self.qmp = None
        self.kernel, self.initrd = initramfs(workdir)
        self.qemu = find_qemu()
        os.makedirs(workdir, exist_ok=True)
        self.run_dir = tempfile.mkdtemp(prefix="run-", dir=workdir)
        self.share = os.path.join(self.run_dir, "share")
        for d in ("", "req", "ack"):
            os.makedirs(os.path.join(self.share, d))
        # A unix socket's path is short (108 bytes); a deep build tree gets one under /tmp.
        self.qmp_path = os.path.join(self.run_dir, "qmp.sock")
        self.socket_dir = None
        if len(self.qmp_path) > 100:
            self.socket_dir = tempfile.mkdtemp(prefix="rig-")
            self.qmp_path = os.path.join(self.socket_dir, "qmp.sock")
        self.console_log = os.path.join(self.run_dir, "console.log")
        self.write_share("command.sh", command_script)
        self.write_share("expose", "".join(d + "\n" for d in exposed))
        cols, rows = shutil.get_terminal_size()
        self.write_share("config", "".join("%s=%s\n" % (k, shlex.quote(str(v))) for k, v in (
            ("RIG_SHARE", self.share), ("RIG_MODE", mode), ("RIG_ROWS", rows),
            ("RIG_COLS", cols))))
        self.copied = {"stdout": 0, "stderr": 0}
        self.boot_seconds = None

    def write_share(self, name, text):
        with open(os.path.join(self.share, name), "w") as f:
            f.write(text)

    def start(self):
        if self.mode == "shell":
            console = ["-chardev", "stdio,id=console,signal=off,logfile=" + self.console_log]
            stdin = None
        else:
            console = ["-chardev", "file,id=console,path=" + self.console_log]
            stdin = subprocess.DEVNULL
        # Ports are free when chosen but may be taken before QEMU binds them: choose again.
        for attempt in range(3):
            argv = qemu_command(self.qemu, self.kernel, self.initrd, self.run_dir, console,
                                self.qmp_path, self.kvm)
            with open(os.path.join(self.run_dir, "qemu.log"), "w") as log:
                log.write(" ".join(shlex.quote(a) for a in argv) + "\n")
            log = open(os.path.join(self.run_dir, "qemu.log"), "a")
            self.started = time.monotonic()
            self.process = subprocess.Popen(argv, stdin=stdin,
                                            stdout=None if self.mode == "shell" else log,
                                            stderr=log, preexec_fn=die_with_parent)
            log.close()
            try:
                self.qmp = Qmp(self.qmp_path, time.monotonic() + 10,
                               lambda: self.process.poll() is None)
                return
            except RigError:
                if self.process.poll() is None:
                    raise
                with open(os.path.join(self.run_dir, "qemu.log")) as f:
                    said = f.read()
                if "Address already in use" in said and attempt < 2:
                    continue
                if self.kvm:
                    raise KvmBroken("QEMU died at start: " + self.qemu_last_words())
                raise RigError("QEMU did not start:\n" + said)

    def qemu_last_words(self):
        """The last line QEMU wrote to its log (the first line is its command)."""
        lines = (read_text(os.path.join(self.run_dir, "qemu.log")) or "").splitlines()[1:]
        return lines[-1].strip() if lines else "nothing said"

    def stop(self):
        """Kills the guest if it still runs; closes the monitor."""
        if self.qmp:
            self.qmp.close()
            self.qmp = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.socket_dir:
            shutil.rmtree(self.socket_dir, ignore_errors=True)

    def copy_output(self):
        """Copies what the command wrote since the last call to this process's own streams."""
        for name, stream in (("stdout", sys.stdout), ("stderr", sys.stderr)):
            try:
                with open(os.path.join(self.share, name), "rb") as f:
                    f.seek(self.copied[name])
                    data = f.read()
            except FileNotFoundError:
                continue
            if data:
                self.copied[name] += len(data)
                stream.buffer.write(data)
                stream.flush()

    def answer_requests(self):
        """Does what the guest asked through rig-ctl and tells it the outcome."""
        requests = os.path.join(self.share, "req")
        for name in sorted(os.listdir(requests)):
            if name.startswith("."):
                continue
            path = os.path.join(requests, name)
            with open(path) as f:
                words = f.read().strip().split(None, 1)
            os.unlink(path)
            try:
                reply = "0\n" + self.request(words)
            except RigError as error:
                reply = "1\n%s" % error
            ack = os.path.join(self.share, "ack")
            with open(os.path.join(ack, "." + name), "w") as f:
                f.write(reply.rstrip() + "\n")
            os.rename(os.path.join(ack, "." + name), os.path.join(ack, name))

    def request(self, words):
        verb = words[0] if words else ""
        if verb == "unplug":
            self.qmp.execute("device_del", id=ADAPTER_ID)
            self.qmp.wait_event("DEVICE_DELETED", 10, device=ADAPTER_ID)
            return "adapter removed"
        if verb == "plug":
            self.qmp.execute("device_add", **ADAPTER)
            return "adapter added"
        if verb == "hmp" and len(words) == 2:
            return self.qmp.execute("human-monitor-command", **{"command-line": words[1]})
        raise RigError("unknown request: %s" % " ".join(words))

    def console_tail(self, lines=30):
        try:
            with open(self.console_log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def raise_if_crashed(self, seconds, when):
        """Raises QemuCrashed when QEMU has ended, or ends within seconds, by a signal."""
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return
        if self.process.returncode < 0:
            raise QemuCrashed("QEMU died of signal %d %s; console:\n%s"
                              % (-self.process.returncode, when, self.console_tail(10)))

    def wait(self):
        """Runs the guest to its end; the command's exit status."""
        boot_deadline = self.started + self.boot_timeout
        deadline = None
        status_path = os.path.join(self.share, "status")
        while True:
            try:
                self.answer_requests()
            except OSError as error:
                # The monitor's connection breaks when QEMU dies in the middle of a request.
                self.raise_if_crashed(5, "during a request (%s)" % error)
                raise
            if self.mode != "shell":
                self.copy_output()
            if deadline is None and os.path.exists(os.path.join(self.share, "ready")):
                self.boot_seconds = time.monotonic() - self.started
                deadline = time.monotonic() + self.timeout
                if self.verbose:
                    note("guest ready after %.1f s (%s)" % (self.boot_seconds,
                                                           "KVM" if self.kvm else "TCG"))
            if os.path.exists(status_path):
                with open(status_path) as f:
                    status = int(f.read().strip() or RIG_FAILED)
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    pass
                return status
            if self.process.poll() is not None:
                self.raise_if_crashed(0, "while the command ran")
                if self.kvm and deadline is None:
                    raise KvmBroken("QEMU ended (status %d) before the guest was ready: %s"
                                    % (self.process.returncode, self.qemu_last_words()))
                raise RigError("the guest stopped before the command ended (QEMU status %d); "
                               "console:\n%s" % (self.process.returncode, self.console_tail()))
            now = time.monotonic()
            if self.kvm and deadline is None and now > self.started + KVM_LIFE_SECONDS and \
                    "init: started" not in self.console_tail():
                raise KvmBroken("no sign of life from the guest within %d s under KVM"
                                % KVM_LIFE_SECONDS)
            if deadline is None and now > boot_deadline:
                raise RigError("the guest was not ready within %d s; console:\n%s"
                               % (self.boot_timeout, self.console_tail()))
            if deadline is not None and now > deadline:
                note("the command ran out of time (%g s); guest killed" % self.timeout)
                return TIMED_OUT
            time.sleep(0.02)

    def finish(self, failed):
        self.stop()
        if self.mode != "shell":
            self.copy_output()
        if failed or self.keep:
            note("run directory kept: " + self.run_dir)
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)


def exposed_directories(argv):
    """The host directories under the scratch places that the guest must see through its own
    tmpfs: the top one below the scratch place of the working directory, of this rig and of every
    word of the command that names a file of the host."""
    paths = [os.getcwd(), HERE] + [os.path.abspath(a) for a in argv if os.path.exists(a)]
    exposed = set()
    for path in paths:
        path = os.path.realpath(path)
        for scratch in SCRATCH:
            if path == scratch:
                raise RigError("the guest has a %s of its own: start the rig from a directory "
                               "below it or elsewhere" % scratch)
            if path.startswith(scratch + "/"):
                exposed.add(os.path.join(scratch, path[len(scratch) + 1:].split("/")[0]))
    return sorted(exposed)


def command_script(argv, env, shell):
    """What the guest's /bin/sh runs in the chroot: the host's working directory, a clean
    environment, then the command."""
    cwd = os.getcwd()
    lines = ["cd %s || exit %d" % (shlex.quote(cwd), RIG_FAILED),
             "export PATH=%s HOME=/tmp LANG=C.UTF-8 TERM=%s PYTHONDONTWRITEBYTECODE=1"
             % (GUEST_PATH, shlex.quote(os.environ.get("TERM", "linux") if shell else "dumb")),
             'export RIG_SHARE="$(dirname "$0")" RIG_CTL=%s PYTHONPATH=%s'
             % (shlex.quote(os.path.join(HERE, "rig-ctl")),
                shlex.quote(os.path.normpath(os.path.join(HERE, "..", "support"))))]
    for item in env:
        name, _, value = item.partition("=")
        lines.append("export %s=%s" % (name, shlex.quote(value)))
    if shell:
        lines.append("export PS1='rig:\\w# '")
        lines.append("[ -x /bin/bash ] && exec /bin/bash --norc --noprofile -i")
        lines.append("exec /bin/sh -i")
    else:
        lines.append("exec " + " ".join(shlex.quote(a) for a in argv))
    return "\n".join(lines) + "\n"


def boot(options, mode, argv):
    """Boots the guest for one command; returns the exit status."""
    failed = True
    guest = None
    saved_tty = None
    if mode == "shell":
        saved_tty = termios.tcgetattr(0)
    script = command_script(argv, options.env, mode == "shell")
    exposed = exposed_directories(argv)
    try:
        guest = Guest(options.workdir, mode, script, exposed, options.timeout,
                      options.boot_timeout, options.verbose, options.keep)
        try:
            guest.start()
            status = guest.wait()
        except KvmBroken as why:
            note("KVM does not boot the guest on this machine (%s): TCG from now on, until it "
                 "restarts" % str(why).strip())
            write_atomically(options.workdir, kvm_verdict_path(options.workdir),
                             boot_id().encode())
            guest.finish(False)
            guest = Guest(options.workdir, mode, script, exposed, options.timeout,
                          options.boot_timeout, options.verbose, options.keep, kvm=False)
            guest.start()
            status = guest.wait()
        except QemuCrashed as why:
            # The emulator's crash says nothing about the command: it runs once more in a new
            # guest, and a second crash fails the run.
            note("%s\nthe command runs once more in a new guest" % str(why).strip())
            guest.finish(True)
            guest = Guest(options.workdir, mode, script, exposed, options.timeout,
                          options.boot_timeout, options.verbose, options.keep, kvm=guest.kvm)
            guest.start()
            try:
                status = guest.wait()
            except QemuCrashed as again:
                raise RigError("QEMU crashed again: %s" % again)
        failed = status == TIMED_OUT
        return status
    finally:
        if guest:
            guest.finish(failed)
        if saved_tty is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, saved_tty)


def wine_prefix(workdir, *programs):
    """The Wine prefix of the guest's Wine runs, made on this machine (once, while Wine and
    tests/support/wine-run stay the same) as the Windows tests make theirs: COM1 no port, COM2 and up
    linked to /dev/ttyS1 and up. The guest sees it read-only, under an overlay."""
    for program in programs:
        if not os.path.isfile(program):
            raise Skip("no Windows build: %s is missing (scripts/test.sh rig builds it, as does "
                       "scripts/test-windows.sh)" % program)
    if not shutil.which("wine"):
        raise Skip("no wine (Debian packages wine, wine64)")
    root = os.path.join(workdir, "wine")
    done = subprocess.run([os.path.join(HERE, "..", "support", "wine-run"), "--root", root,
                           "--ensure"], capture_output=True, text=True)
    if done.returncode == SKIPPED:
        raise Skip(done.stderr.strip())
    if done.returncode != 0:
        raise RigError("the Wine prefix could not be made:\n" + done.stderr)
    return os.path.join(root, "prefix")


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
