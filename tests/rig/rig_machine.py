"""The rig's virtual machine: QEMU, its command line and its monitor, and the host's side of
rig-ctl (the guest's requests, done through the monitor).

Index:
    ADAPTER_ID, ADAPTER, find_qemu          the FTDI adapter as QEMU names it, the emulator
    free_udp_ports, udp_cable               the UDP cables between the guest's serial ports
    QemuCrashed, KvmBroken, KVM_LIFE_SECONDS   how QEMU fails, how long KVM has to show life
    kvm_verdict_path, boot_id, kvm_usable   KVM or TCG, and KVM's failure remembered until a reboot
    qemu_command, die_with_parent           QEMU's command line; QEMU killed with the rig
    Qmp                                     the machine monitor protocol on its unix socket
    answer_requests, request                rig-ctl's requests in the share, answered through Qmp
"""

import ctypes
import json
import os
import select
import shutil
import signal
import socket
import time

from rig_image import RigError, Skip, read_text

# QEMU's names for the adapter and the chardev of its cable.
ADAPTER_ID = "ftdi"
ADAPTER = {"driver": "usb-serial", "id": ADAPTER_ID, "bus": "xhci.0", "chardev": "usbcable",
           "always-plugged": True}


def find_qemu():
    qemu = os.environ.get("RIG_QEMU") or shutil.which("qemu-system-x86_64")
    if not qemu or not os.access(qemu, os.X_OK):
        raise Skip("no qemu-system-x86_64 (Debian package qemu-system-x86)")
    return qemu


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


def answer_requests(share, qmp):
    """Does what the guest asked through rig-ctl and tells it the outcome."""
    requests = os.path.join(share, "req")
    for name in sorted(os.listdir(requests)):
        if name.startswith("."):
            continue
        path = os.path.join(requests, name)
        with open(path) as f:
            words = f.read().strip().split(None, 1)
        os.unlink(path)
        try:
            reply = "0\n" + request(qmp, words)
        except RigError as error:
            reply = "1\n%s" % error
        ack = os.path.join(share, "ack")
        with open(os.path.join(ack, "." + name), "w") as f:
            f.write(reply.rstrip() + "\n")
        os.rename(os.path.join(ack, "." + name), os.path.join(ack, name))


def request(qmp, words):
    """Does one request (unplug, plug, hmp TEXT); what to tell the guest."""
    verb = words[0] if words else ""
    if verb == "unplug":
        qmp.execute("device_del", id=ADAPTER_ID)
        qmp.wait_event("DEVICE_DELETED", 10, device=ADAPTER_ID)
        return "adapter removed"
    if verb == "plug":
        qmp.execute("device_add", **ADAPTER)
        return "adapter added"
    if verb == "hmp" and len(words) == 2:
        return qmp.execute("human-monitor-command", **{"command-line": words[1]})
    raise RigError("unknown request: %s" % " ".join(words))
