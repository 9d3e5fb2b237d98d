#!/usr/bin/env python3
"""End-to-end tests of the climora binary against the simulated sensor.

Each case of cases.py runs climora through the simulator's namespace runner, in which the
simulated sensor is the only serial port, and checks standard output, standard error, the exit
status, every byte the sensor received and, where a case asks, the line settings the sensor saw.

    e2e.py --sim build/tools/climora-sim --climora build/climora
    e2e.py --sim ... --climora "wine /path/climora.exe" --crlf --skip-tag flock --skip-tag argv0

Exit status: 0 all passed, 1 a case failed, 77 namespaces are not permitted here (skipped).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES  # noqa: E402

SKIPPED = 77
# Runs of a case whose only fault is a late answer. Between them the driver waits, longer each
# time, so that a burst of load on the machine can pass instead of spoiling every attempt.
ATTEMPTS = 10
# What a run prints where an answer came too late for the read window, or only in part.
TIMING_LINES = ("NaN", "ERROR: No response.", "ERROR: Incomplete response.")
BANNER_FORM = re.compile(
    r"climora V1\.01\.00 \(build on [A-Z][a-z]{2} [ 123]\d \d{4} \d\d:\d\d:\d\d\) .+")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True,
                        help="the climora command, split like a shell would (e.g. \"wine x.exe\")")
    parser.add_argument("--crlf", action="store_true",
                        help="expect CR LF line ends on standard output")
    parser.add_argument("--prog", help="program name in the usage line (default: the file name "
                        "of the command's last word)")
    parser.add_argument("--group", action="append", help="run only this group (repeatable)")
    parser.add_argument("--skip-tag", action="append", default=[],
                        help="skip the cases with this tag (repeatable)")
    parser.add_argument("-k", dest="pattern", help="run only cases whose name holds this text")
    parser.add_argument("--attempts", type=int, default=ATTEMPTS,
                        help="runs of a case whose only fault is a late answer (default %d)"
                        % ATTEMPTS)
    parser.add_argument("--repeat", type=int, default=1, help="run each case this many times")
    parser.add_argument("--workdir", help="directory for logs (default: a temporary one)")
    parser.add_argument("--no-realtime", action="store_true",
                        help="do not give the simulator real-time priority (it gets it as root)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds per run")
    parser.add_argument("--list", action="store_true", help="list the selected cases")
    parser.add_argument("-v", "--verbose", action="store_true", help="name every case run")
    return parser.parse_args()


def attempts(count=ATTEMPTS):
    """Yields 0, 1, ... count - 1 for the runs of a case, waiting before each repeat: 50 ms,
    doubling up to 2 s. A late answer means that something else had the processors; give it
    time to end."""
    for attempt in range(max(1, count)):
        if attempt:
            time.sleep(min(2.0, 0.05 * 2 ** (attempt - 1)))
        yield attempt


def file_name_only(path):
    return re.split(r"[\\/]", path)[-1]


def user_environment(workdir, links=None, user_dir="xdg"):
    """The environment of a run: HOME and XDG_CONFIG_HOME of the run's own (made afresh in
    workdir), so that the port links of the developer who runs the tests never count, with the
    given links (name -> target) in the user's port directory: XDG_CONFIG_HOME/climora/ports, or
    with user_dir "home" XDG_CONFIG_HOME unset and HOME/.config/climora/ports. The runner hides
    the system's port links (/etc/climora)."""
    home = os.path.abspath(os.path.join(workdir, "home"))  # climora ignores relative ones
    config = os.path.abspath(os.path.join(workdir, "config"))
    for stale in (home, config):
        shutil.rmtree(stale, ignore_errors=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
    ports = os.path.join(config, "climora", "ports")
    if user_dir == "home":
        del env["XDG_CONFIG_HOME"]
        ports = os.path.join(home, ".config", "climora", "ports")
    os.makedirs(home)
    os.makedirs(ports)
    for name, target in (links or {}).items():
        os.symlink(target, os.path.join(ports, name))
    return env


def run(options, command, sim_options, com, workdir, links=None, user_dir="xdg",
        closed_stdout=False):
    """Runs the command in the runner, with the port links given (see user_environment) and,
    with closed_stdout, standard output a pipe whose reading end is closed (stdout then reads
    as empty); returns (status, stdout, stderr, log, settings)."""
    log = os.path.join(workdir, "received.log")
    settings = os.path.join(workdir, "settings.txt")
    port = ["--com", str(com)] if com is not None else ["--no-port"]
    realtime = ["--realtime"] if os.geteuid() == 0 and not options.no_realtime else []
    argv = ([options.sim] + realtime + list(sim_options) + ["--log", log, "--settings", settings]
            + port + ["--"] + command)
    for stale in (log, settings):
        if os.path.exists(stale):
            os.remove(stale)
    env = user_environment(workdir, links, user_dir)
    if closed_stdout:
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=writer,
                                  stderr=subprocess.PIPE, timeout=options.timeout, env=env)
        finally:
            os.close(writer)
        done.stdout = b""
    else:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=options.timeout, env=env)
    log_bytes = None  # no log: the simulator did not start
    if os.path.exists(log):
        with open(log, "rb") as received:
            log_bytes = received.read()
    seen = {}
    if os.path.exists(settings):
        with open(settings) as lines:
            seen = dict(line.rstrip("\n").split("=", 1) for line in lines if "=" in line)
    return done.returncode, done.stdout, done.stderr, log_bytes, seen


def expected_text(text, banner, prog, crlf):
    text = text.replace("{banner}", banner).replace("{prog}", prog)
    return text.replace("\n", "\r\n") if crlf else text


def check(case, result, banner, prog, crlf):
    """Returns the list of differences between the case and the run's result."""
    status, out, err, log, seen = result
    problems = []
    outs = case.out if isinstance(case.out, tuple) else (case.out,)
    wanted = [expected_text(o, banner, prog, crlf).encode("latin-1") for o in outs]
    if out not in wanted:
        problems.append("stdout %r, expected %s" % (
            out, " or ".join(repr(w) for w in wanted)))
    if status != case.status:
        problems.append("exit status %d, expected %d" % (status, case.status))
    err_lines = err.decode("latin-1").replace("\r", "").splitlines()
    if case.diag:
        if len(err_lines) != 1 or not err_lines[0].strip():
            problems.append("stderr %r, expected one diagnostic line" % err)
    elif PORT_FAILURE.fullmatch(out.decode("latin-1").replace("\r", "")):
        if (len(err_lines) != 1 or not err_lines[0].startswith("climora: ")
                or (case.err is not None and not re.fullmatch(case.err, err_lines[0]))):
            problems.append("stderr %r, expected one reason line%s" % (
                err, " matching %r" % case.err if case.err is not None else ""))
    elif err:
        problems.append("stderr %r, expected nothing" % err)
    if case.log is not None and (log is None or not re.fullmatch(case.log, log)):
        problems.append("sensor received %r, expected %r" % (log, case.log))
    for key, value in (case.settings or {}).items():
        if seen.get(key) != value:
            problems.append("line setting %s=%s, expected %s" % (key, seen.get(key), value))
    return problems


def timing_miss(case, out, banner, prog):
    """True when the output is an accepted one cut short by "no response" (or an answer cut by
    the read window) at a reading.

    climora waits one millisecond for an answer. On a loaded machine the simulator (or the
    kernel's pty worker) may not run within that time, which is indistinguishable from a silent
    sensor or a slow line; such a run is repeated. A fault that is not about timing fails every attempt.
    """
    lines = out.decode("latin-1").replace("\r", "").split("\n")
    outs = case.out if isinstance(case.out, tuple) else (case.out,)
    for accepted in outs:
        want = expected_text(accepted, banner, prog, False).split("\n")
        cut = len(lines) - 2  # index of the last printed line; the text ends with a line end
        if (cut >= 0 and lines[-1] == "" and lines[cut] in TIMING_LINES
                and lines[:cut] == want[:cut] and cut < len(want) - 1
                and want[cut] != lines[cut]):
            return True
    return False


def run_settled(case, run_once, banner, prog, crlf, count=ATTEMPTS, miss=None):
    """Runs a case (run_once() gives its result, as run() does) until it passes or fails for a
    reason other than a late answer (timing_miss, or miss where given); returns its problems and
    how many runs were repeated."""
    retried = 0
    late = miss or timing_miss
    for _ in attempts(count):
        result = run_once()
        problems = check(case, result, banner, prog, crlf)
        if not problems or not late(case, result[1], banner, prog):
            break
        retried += 1
        print("late answer in %s: %r; running it again" % (case.name, result[1]))
    return problems, retried


# Verbose output that ends with a failed open, read or write: a reason line follows on stderr.
PORT_FAILURE = re.compile(r"(?s).*(: Error: [^\n]*|\nERROR: Error: (Read|Write))\n")

# Runs the rest as a user other than root, without capabilities, who may not open the node:
# the node's mode is cleared, then a user namespace of its own maps the caller to uid 1000
# (climora is executed as that user, so it keeps no capability).
UNPRIVILEGED = ["sh", "-c", "chmod 000 /dev/ttyS2 && exec unshare --user --map-user=1000 "
                "--map-group=1000 \"$@\"", "unprivileged"]


def command_for(case, climora, workdir):
    if "unprivileged" in case.tags:
        return UNPRIVILEGED + climora + case.args
    if "argv0" not in case.tags:
        return climora + case.args
    # A link named "meter" to the binary: the usage line must name the link.
    link = os.path.join(workdir, "meter")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(climora[-1]), link)
    return climora[:-1] + [link] + case.args


def main():
    options = parse_arguments()
    climora = shlex.split(options.climora)
    prog = options.prog or file_name_only(climora[-1])
    cases = [c for c in CASES
             if (not options.group or c.group in options.group)
             and (not options.pattern or options.pattern in c.name)
             and not set(c.tags) & set(options.skip_tag)]
    if options.list:
        for case in cases:
            print(case.name)
        return 0

    workdir = options.workdir or tempfile.mkdtemp(prefix="climora-e2e-")
    os.makedirs(workdir, exist_ok=True)

    # The banner varies with the build: take it from one run, check its form, then compare it
    # exactly everywhere. This run also tells whether namespaces are permitted.
    status, out, err, _, _ = run(options, climora, [], None, workdir)
    if status == SKIPPED:
        print("skipped: %s" % err.decode("latin-1").strip())
        return SKIPPED
    first = out.decode("latin-1").split("\n", 1)[0].rstrip("\r")
    if not BANNER_FORM.fullmatch(first):
        print("FAIL: banner line %r does not have the expected form" % first)
        return 1
    banner = first

    failures = 0
    retried = 0
    start = time.monotonic()
    for case in cases:
        for attempt in range(options.repeat):
            problems, repeats = run_settled(
                case, lambda: run(options, command_for(case, climora, workdir), case.sim,
                                  case.com, workdir, case.links, case.user_dir,
                                  case.closed_stdout),
                banner, prog, options.crlf, options.attempts)
            retried += repeats
            if problems:
                failures += 1
                print("FAIL %s%s" % (case.name,
                                     " (run %d)" % (attempt + 1) if options.repeat > 1 else ""))
                for problem in problems:
                    print("    " + problem)
            elif options.verbose:
                print("ok   %s" % case.name)
    runs = len(cases) * options.repeat
    print("%d of %d runs passed in %.1f s, %d run(s) repeated after a late answer"
          % (runs - failures, runs, time.monotonic() - start, retried))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
