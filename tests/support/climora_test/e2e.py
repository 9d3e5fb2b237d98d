"""The end-to-end driver: runs cases of the table (e2e_cases) against a climora command through
the simulator and judges standard output, standard error, the exit status, every byte the sensor
received and, where a case asks, the line settings the sensor saw. A suite calls main() with its
cases and what differs for its build: the line ends of the program's output (crlf) and the rule
that tells a missed timing, which is repeated (miss, see timing_miss)."""

import argparse
import os
import re
import shlex
import tempfile
import time

from climora_test import retry
from climora_test.retry import ATTEMPTS
from climora_test.simulator import SKIPPED, Simulator
from climora_test.texts import BANNER_FORM, TIMING_LINES, expected_text, file_name_only


def parse_arguments(description, crlf, argv=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True,
                        help="the climora command, split like a shell would (e.g. \"wine x.exe\")")
    parser.add_argument("--crlf", action="store_true", default=crlf,
                        help="expect CR LF line ends on standard output (the default of the "
                        "Windows build's suite)")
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
    return parser.parse_args(argv)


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
    if not case.diag:
        if err:
            problems.append("stderr %r, expected nothing" % err)
    elif len(err_lines) != 1 or not err_lines[0].strip():
        problems.append("stderr %r, expected one diagnostic line" % err)
    if case.log is not None and (log is None or not re.fullmatch(case.log, log)):
        problems.append("sensor received %r, expected %r" % (log, case.log))
    for key, value in (case.settings or {}).items():
        if seen.get(key) != value:
            problems.append("line setting %s=%s, expected %s" % (key, seen.get(key), value))
    return problems


def timing_miss(case, result, banner, prog, crlf):
    """True when the output is an accepted one cut short by "no response" (or an answer cut by
    the read window) at a reading: the run missed its timing (see retry) and is repeated."""
    lines = result[1].decode("latin-1").replace("\r", "").split("\n")
    outs = case.out if isinstance(case.out, tuple) else (case.out,)
    for accepted in outs:
        want = expected_text(accepted, banner, prog, False).split("\n")
        cut = len(lines) - 2  # index of the last printed line; the text ends with a line end
        if (cut >= 0 and lines[-1] == "" and lines[cut] in TIMING_LINES
                and lines[:cut] == want[:cut] and cut < len(want) - 1
                and want[cut] != lines[cut]):
            return True
    return False


def run_settled(case, run_once, banner, prog, crlf, count=ATTEMPTS, miss=timing_miss):
    """Runs a case (run_once() gives its result, as Simulator.run does) until it passes or fails
    for a reason other than a missed timing (miss(case, result, banner, prog, crlf)); returns
    its problems and how many runs were repeated."""
    return retry.run_settled(case.name, run_once,
                             lambda result: check(case, result, banner, prog, crlf),
                             lambda result: miss(case, result, banner, prog, crlf), count)


def command_for(case, climora, workdir):
    if "argv0" not in case.tags:
        return climora + case.args
    # A link named "meter" to the binary: the usage line must name the link.
    link = os.path.join(workdir, "meter")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(climora[-1]), link)
    return climora[:-1] + [link] + case.args


def main(cases, description, crlf=False, miss=timing_miss, argv=None):
    """Runs the selected cases; returns the exit status: 0 all passed, 1 a case failed, 77
    namespaces are not permitted here (skipped)."""
    options = parse_arguments(description, crlf, argv)
    sim = Simulator(options.sim, not options.no_realtime, options.timeout)
    climora = shlex.split(options.climora)
    prog = options.prog or file_name_only(climora[-1])
    cases = [c for c in cases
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
    status, out, err, _, _ = sim.run(climora, [], None, workdir)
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
                case, lambda: sim.run(command_for(case, climora, workdir), case.sim, case.com,
                                      workdir, case.links, case.user_dir, case.closed_stdout),
                banner, prog, options.crlf, options.attempts, miss)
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
