"""The rig's host image: what the guest is made of, found and built on this machine.

Index:
    SKIPPED, TIMED_OUT, RIG_FAILED, RigError, Skip, note   the rig's statuses and errors (all parts)
    HERE, MODULES, MSIZE, SCRATCH          the rig's folder, the guest's modules, 9p, scratch places
    find_kernel, is_static_elf, find_busybox   the kernel with its modules, a static busybox
    module_chain, module_bytes             the modules in load order, each as insmod takes it
    INIT, init_script                      the guest's first program, with its insmod lines
    Cpio, pvh_entry, bootable_kernel       the archive, the kernel to boot (uncompressed with PVH)
    read_text, write_atomically            small files the rig caches (all parts)
    initramfs                              the kernel and the initramfs, made again when changed
    wine_prefix                            the prefix of the guest's Wine runs, made on the host
"""

import glob
import gzip
import hashlib
import lzma
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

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
MSIZE = 262144
# Directories of the host's root that the guest covers with its own tmpfs.
SCRATCH = ("/tmp", "/run", "/var/tmp")


class RigError(Exception):
    """The rig itself failed (not the command); status 125."""


class Skip(Exception):
    """QEMU cannot start on this machine; status 77."""


def note(text):
    print("rig: " + text, file=sys.stderr, flush=True)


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


def wine_prefix(workdir, *programs):
    """The Wine prefix of the guest's Wine runs, made on this machine (once, while Wine and
    tests/support/wine-run stay the same) as the Windows tests make theirs: COM1 no port, COM2
    and up linked to /dev/ttyS1 and up. The guest sees it read-only, under an overlay."""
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
