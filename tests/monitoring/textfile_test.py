#!/usr/bin/env python3
"""climora-textfile, the node_exporter textfile writer, with the real climora against the
simulated sensor (in the simulator's namespace runner, COM3 its only serial port), and its
systemd units.

Checks the file it writes (read back by the Prometheus client library's parser, Debian:
python3-prometheus-client, where installed), that it replaces the file by a rename, that a
failure is tried once more and keeps the time of the last success, and that it refuses a
device text without a COM name. The units are checked by systemd-analyze verify where it is
installed.

    textfile_test.py --sim build/tools/climora-sim --climora build/climora \
        --writer build/monitoring/climora-textfile --units monitoring --workdir DIR

Exit status: 0 all passed, 1 a case failed, 77 namespaces are not permitted here (skipped).
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import time

from climora_test.checklist import report, verdict

SKIPPED = 77
ATTEMPTS = 10
PORT = 'port="COM3"'


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora")
    parser.add_argument("--writer", required=True, help="path of climora-textfile")
    parser.add_argument("--units", required=True, help="directory of the systemd units")
    parser.add_argument("--readme", help="the README, whose enable command is tried")
    parser.add_argument("--workdir", required=True, help="directory for the run's files")
    return parser.parse_args()


class Writer:
    def __init__(self, options):
        self.options = options
        self.work = os.path.abspath(options.workdir)
        shutil.rmtree(self.work, ignore_errors=True)
        self.out = os.path.join(self.work, "textfile")
        os.makedirs(self.out)
        os.makedirs(os.path.join(self.work, "config"))
        self.log = os.path.join(self.work, "received.log")

    def run(self, sim_options=(), args=("COM3",), climora=None):
        """Runs the writer in the namespace: (status, stderr, bytes the sensor received)."""
        env = dict(os.environ, CLIMORA=os.path.abspath(climora or self.options.climora),
                   HOME=os.path.join(self.work, "config"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        if os.path.exists(self.log):
            os.remove(self.log)
        done = subprocess.run([self.options.sim] + list(sim_options)
                              + ["--log", self.log, "--com", "3", "--", self.options.writer]
                              + list(args) + [self.out],
                              capture_output=True, text=True, env=env, timeout=60)
        if done.returncode == SKIPPED and "namespace" in done.stderr:
            print("SKIP: no namespace for the simulator: " + done.stderr.strip())
            raise SystemExit(SKIPPED)
        received = b""
        if os.path.exists(self.log):
            with open(self.log, "rb") as log:
                received = log.read()
        return done.returncode, done.stderr, received

    def path(self):
        return os.path.join(self.out, "climora_COM3.prom")

    def samples(self):
        """The file's samples: {name: value text}."""
        values = {}
        with open(self.path()) as text:
            for line in text:
                if not line.startswith("#"):
                    name, value = line.split()
                    values[name.replace("{%s}" % PORT, "")] = value
        return values


CLIENT_READER = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = list(text_string_to_metric_families(open(sys.argv[1]).read()))
print(json.dumps({sample.name: sample.value for family in families for sample in family.samples
                  if family.type == "gauge" and sample.labels == {"port": "COM3"}}))
"""


def client_view(path):
    """The samples as the Prometheus client library parses the file: {name: value}, or None
    where the library is missing. Debian's python3 has it, which need not be the one running."""
    for python in (sys.executable, "/usr/bin/python3"):
        if not os.access(python, os.X_OK):
            continue
        done = subprocess.run([python, "-c", CLIENT_READER, path], capture_output=True,
                              text=True)
        if done.returncode == 0:
            return json.loads(done.stdout)
        if "ModuleNotFoundError" not in done.stderr:
            return {"error": done.stderr}
    return None


def check_success(writer, problems):
    before = int(time.time())
    for attempt in range(ATTEMPTS):
        status, err, received = writer.run()
        if status == 0:
            break
        time.sleep(0.1 * attempt)
    after = int(time.time())
    if status != 0:
        problems.append("reading: status %d, %s" % (status, err))
        return None
    values = writer.samples()
    stamp = int(values.pop("climora_last_success_timestamp_seconds", "0"))
    if values != {"climora_temperature": "23.45", "climora_humidity": "41.20", "climora_up": "1"}:
        problems.append("reading: samples %r" % values)
    if not before <= stamp <= after:
        problems.append("reading: last success at %d, not from %d to %d" % (stamp, before, after))
    mode = stat.S_IMODE(os.stat(writer.path()).st_mode)
    if mode != 0o644:
        problems.append("reading: file mode %o, expected 644" % mode)
    parsed = client_view(writer.path())
    if parsed is None:
        print("SKIP: the Prometheus client's reading of the file (Debian: python3-prometheus-client)")
    elif parsed != {"climora_temperature": 23.45, "climora_humidity": 41.2, "climora_up": 1.0,
                    "climora_last_success_timestamp_seconds": float(stamp)}:
        problems.append("reading: the Prometheus client parses %r" % parsed)
    return stamp


def check_failure(writer, stamp, problems):
    """A silent sensor: climora runs twice (one retry), the file says up 0, keeps the last
    success and holds no reading; the file is replaced, not rewritten in place."""
    inode = os.stat(writer.path()).st_ino
    status, err, received = writer.run(["--silent", "all"])
    if status != 1:
        problems.append("silent: status %d, expected 1 (%s)" % (status, err))
    if received.count(b"GT\n") != 2:
        problems.append("silent: the sensor was asked %d times, expected 2 (one retry): %r"
                        % (received.count(b"GT\n"), received))
    values = writer.samples()
    if values != {"climora_up": "0", "climora_last_success_timestamp_seconds": str(stamp)}:
        problems.append("silent: samples %r" % values)
    if os.stat(writer.path()).st_ino == inode:
        problems.append("silent: the file was rewritten in place, not replaced by a rename")
    left = [name for name in os.listdir(writer.out) if name != "climora_COM3.prom"]
    if left:
        problems.append("files left beside it: %r" % left)
    # No earlier file: no time of a last success.
    os.remove(writer.path())
    writer.run(["--silent", "GH"])
    values = writer.samples()
    if values != {"climora_up": "0"}:
        problems.append("silent humidity, no earlier file: samples %r" % values)


def check_retry(writer, problems):
    """A climora that fails once and then reads: the retry gets the readings. Stand-ins for
    climora that print what the real one cannot be made to."""
    fixture = os.path.join(writer.work, "fails-once")
    marker = os.path.join(writer.work, "failed-once")
    with open(fixture, "w") as script:
        script.write('#!/bin/sh\nif [ ! -e "%s" ]; then : > "%s"; echo NaN; exit 1; fi\n'
                     'exec "%s" "$@"\n' % (marker, marker, os.path.abspath(writer.options.climora)))
    os.chmod(fixture, stat.S_IRWXU)
    for attempt in range(ATTEMPTS):
        if os.path.exists(marker):
            os.remove(marker)
        status, err, _ = writer.run(climora=fixture)
        if status == 0 or not os.path.exists(marker):
            break
    if status != 0 or writer.samples().get("climora_up") != "1":
        problems.append("retry: status %d, samples %r, %s" % (status, writer.samples(), err))
    # A run that says success but prints one number is no reading of both.
    one_line = os.path.join(writer.work, "one-line")
    with open(one_line, "w") as script:
        script.write("#!/bin/sh\necho 23.45\n")
    os.chmod(one_line, stat.S_IRWXU)
    status, err, _ = writer.run(climora=one_line)
    values = writer.samples()
    if status != 1 or values.get("climora_up") != "0" or "climora_humidity" in values:
        problems.append("one line: status %d, samples %r" % (status, values))
    # No climora where CLIMORA points: the writer cannot start it, and says so in the file.
    status, err, _ = writer.run(climora=os.path.join(writer.work, "no-such-climora"))
    values = writer.samples()
    if status != 1 or values.get("climora_up") != "0" or "climora_temperature" in values:
        problems.append("missing climora: status %d, samples %r, %s" % (status, values, err))


def check_refused(writer, problems):
    for args in (["/dev/ttyUSB0"], ["COM0"], ["com3"], []):
        before = sorted(os.listdir(writer.out))
        status, err, received = writer.run(args=args)
        if status != 2 or not err.startswith("climora-textfile: ") or received:
            problems.append("%r: status %d, %r, sensor got %r" % (args, status, err, received))
        if sorted(os.listdir(writer.out)) != before:
            problems.append("%r: files written" % args)


def check_units(options, problems):
    """systemd-analyze verify on an instance of each template, ExecStart pointed at the
    writer of the build tree."""
    if not shutil.which("systemd-analyze"):
        print("SKIP: the units: systemd-analyze is not installed (Debian: systemd)")
        return
    units = os.path.join(os.path.abspath(options.workdir), "units")
    os.makedirs(units)
    names = []
    for kind in ("service", "timer"):
        with open(os.path.join(options.units, "climora-textfile@.%s" % kind)) as source:
            text = source.read().replace("/usr/libexec/climora-monitoring/climora-textfile",
                                         os.path.abspath(options.writer))
        names.append(os.path.join(units, "climora-textfile@COM3.%s" % kind))
        with open(names[-1], "w") as unit:
            unit.write(text)
    done = subprocess.run(["systemd-analyze", "verify", "--man=no"] + names,
                          capture_output=True, text=True)
    if done.returncode != 0 or done.stderr.strip():
        problems.append("systemd-analyze verify: %d %s" % (done.returncode, done.stderr))


def enable_command(readme):
    """The README's command that enables a timer instance, as words."""
    with open(readme) as text:
        lines = [line.split() for line in text if "systemctl enable" in line
                 and "climora-textfile@" in line]
    return lines[0] if len(lines) == 1 else None


def check_enable(options, problems):
    """The README's enable command, tried on a scratch root: systemd is not running here, so
    systemctl --root makes the links it would make (without --now, which starts the timer);
    the instance must be wanted by timers.target and reported enabled."""
    if not options.readme:
        return
    if not shutil.which("systemctl"):
        print("SKIP: the enable command: systemctl is not installed (Debian: systemd)")
        return
    words = enable_command(options.readme)
    if words is None:
        problems.append("the README has not exactly one enable command for the timer")
        return
    words = [w for w in words if w not in ("sudo", "--now")]
    root = os.path.join(os.path.abspath(options.workdir), "root")
    system = os.path.join(root, "usr", "lib", "systemd", "system")
    os.makedirs(system)
    for kind in ("service", "timer"):
        shutil.copy(os.path.join(options.units, "climora-textfile@.%s" % kind), system)
    instance = words[-1]
    for argv in (words[:1] + ["--root", root] + words[1:],
                 ["systemctl", "--root", root, "is-enabled", instance]):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            problems.append("%s: status %d, %s" % (" ".join(argv), done.returncode,
                                                   done.stderr.strip()))
            return
    wanted = os.path.join(root, "etc", "systemd", "system", "timers.target.wants", instance)
    target = os.readlink(wanted) if os.path.islink(wanted) else None
    if target != "/usr/lib/systemd/system/climora-textfile@.timer":
        problems.append("%s leads to %r, not the timer template" % (wanted, target))


def main():
    options = parse_arguments()
    writer = Writer(options)
    groups = [("reading and failure", lambda p: check_failure(writer, check_success(writer, p)
                                                                or 0, p)),
              ("retry", lambda p: check_retry(writer, p)),
              ("refused", lambda p: check_refused(writer, p)),
              ("units", lambda p: check_units(options, p)),
              ("the README's enable command", lambda p: check_enable(options, p))]
    for name, check in groups:
        problems = []
        check(problems)
        report(name, problems)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
