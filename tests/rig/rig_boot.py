"""The rig's guest: one boot of the virtual machine for one command, from QEMU's start to the
command's exit status, with its output copied back while it runs.

Index:
    GUEST_PATH                              the command's PATH in the guest
    Guest                                   one boot: the run directory and its share, QEMU started
                                            and stopped, the wait for the command's status, the
                                            output copied back, rig-ctl's requests answered
    exposed_directories                     host directories under /tmp, /run, /var/tmp it needs
    command_script                          what the guest's shell runs in the chroot
    boot                                    one command in the guest, once more after KVM failed
                                            or QEMU crashed; the exit status
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios
import time

from rig_image import HERE, RIG_FAILED, SCRATCH, TIMED_OUT, RigError, initramfs, note, \
    read_text, write_atomically
from rig_machine import KVM_LIFE_SECONDS, KvmBroken, Qmp, QemuCrashed, answer_requests, boot_id, \
    die_with_parent, find_qemu, kvm_usable, kvm_verdict_path, qemu_command

GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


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
        answer_requests(self.share, self.qmp)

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
