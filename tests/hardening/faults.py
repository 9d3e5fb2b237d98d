#!/usr/bin/env python3
"""The fault matrix: climora against misbehaving sensors and ports, end to end.

    faults.py --sim SIM --climora CLIMORA --workdir DIR

Hang-ups, floods, slow and overlong answers, a port that vanishes, two runs at once, standard
output that cannot be written. Every run must end on its own with one of the outputs the case
allows, the matching status and nothing on standard error but, verbose after a failed open, read
or write, one reason line; its time is measured inside the namespace (inside.py) and reported.
Runs go through the simulator's namespace runner, where the simulated sensor is the only serial
port. Exit status: 0 passed, 1 failed, 77 skipped.

Index: the outputs' form (requested, well_formed); the cases (Case, fault_cases); a plan for
inside.py and its results judged (plan_of, expectations, judge, run_plan); main.
"""

import json
import os
import re
import sys

from climora_test.retry import attempts
from climora_test.simulator import Simulator, parse_arguments
from climora_test.texts import (H, INCOMPLETE, INVALID, NO_RESPONSE, PORT_FAILURE, READ_OR_WRITE,
                                READING, T, open_failed)

HERE = os.path.dirname(os.path.abspath(__file__))
INSIDE = os.path.join(HERE, "inside.py")
OPEN_FAILED = open_failed("COM3")
VERBOSE_FAILURES = {line.rstrip("\n") for line in
                    READ_OR_WRITE + (NO_RESPONSE, INVALID, INCOMPLETE, OPEN_FAILED)}

# Time a run may take at most, whatever the machine's load; the measured times are reported.
LIMIT_SECONDS = 2.0
# What the protocol itself takes per exchange: the 1 ms pause and a read of at most ~1 ms.
EXCHANGE_SECONDS = 0.0025
# A run is reported (not failed) when it takes this much longer than its protocol time.
SLACK_SECONDS = 0.050


def requested(args):
    """How many readings a command line asks for: the last of -t, -h, -a decides."""
    count = 1
    for arg in args:
        if arg.startswith("-") and not arg.startswith("--"):
            for letter in arg[1:]:
                if letter in "th":
                    count = 1
                elif letter == "a":
                    count = 2
    return count


def well_formed(text, wanted, verbose):
    """Readings with two decimals, then at most one failure line ("NaN" in quiet mode) which
    ends the output; status 0 exactly when all wanted readings came. Returns the status such an
    output must have, or None when the text is no possible output."""
    failures = VERBOSE_FAILURES if verbose else {"NaN"}
    lines = text.split("\n")
    if lines[-1] != "":
        return None
    lines = lines[:-1]
    readings = 0
    for number, line in enumerate(lines):
        if READING.fullmatch(line):
            readings += 1
        elif line in failures and number == len(lines) - 1:
            return 1
        else:
            return None
    return 0 if readings == wanted else None


# --- The fault matrix ---------------------------------------------------------------------------

class Case:
    """A simulator set-up and the steps run against it. Each step is ("run", args, allowed),
    ("together", [args, ...], allowed), ("remove",) or ("streams", S, args, status): a run whose
    standard streams are not all usable (see inside.py), which must end with that status. allowed
    is a tuple of whole outputs ("{V}" stands for the banner line) or the string "form", which
    accepts any well-formed output. log, when given, is a pattern of all the bytes the sensor
    receives."""

    def __init__(self, name, sim, steps, log=None):
        self.name = name
        self.sim = sim
        self.steps = steps
        self.log = log


def both(*lines):
    return tuple("{V}" + line for line in lines)


def fault_cases():
    cases = []

    def add(name, sim, steps, log=None):
        cases.append(Case(name, sim, steps, log))

    va = ["-v", "-a", "-d", "COM3"]
    vt = ["-v", "-t", "-d", "COM3"]

    # The sensor hangs up: before the command, between the two, in the middle of an answer.
    add("hangup-before-command", ["--hangup-after", "0"], [("run", va, both(*READ_OR_WRITE))])
    add("hangup-between-commands", ["--hangup-after", "1"],
        [("run", va, both(*(T + e for e in READ_OR_WRITE)))])
    add("hangup-in-answer", ["--cut-answer", "3"],
        [("run", va, both(*READ_OR_WRITE, INCOMPLETE))])
    add("hangup-in-answer-late", ["--delay", "1", "--cut-answer", "3"],
        [("run", vt, both(*READ_OR_WRITE, INCOMPLETE, NO_RESPONSE))])

    # A sensor that never answers: the read gives up after its time-out.
    add("no-answer", ["--silent", "all"], [("run", va, both(NO_RESPONSE))])

    # A flood: bytes without pause before, during and after each exchange. Garbage never
    # becomes a reading; a flood of readings gives readings or failures, never a hang.
    add("flood-garbage", ["--flood", "#"],
        [("run", va, both(INVALID, INCOMPLETE, T + INVALID, T + INCOMPLETE, T + H))])
    add("flood-readings", ["--flood", r"99.99\r\n"], [("run", va, "form")])

    # A slow sensor, one byte every 2 ms: the read ends inside the answer, which is no reading
    # (never the "2" or "23.4" that has come), and the humidity is not asked for.
    slow = ["--pieces", "7", "--gap", "2"]
    add("slow-answer", slow, [("run", vt, both(INCOMPLETE, NO_RESPONSE))])
    add("slow-answer-both", slow, [("run", va, both(INCOMPLETE, NO_RESPONSE))])

    # Long answers: 127 bytes fill the reply buffer, the 128th stays in the port, and of 4096
    # only the first 127 count; the purge before the humidity command removes the rest.
    add("answer-127-bytes", ["--gt-reply", "-" + "0" * 123 + r"12\n"],
        [("run", va, both("-12.00\n" + H))])
    add("answer-128-bytes", ["--gt-reply", r"\{121* }42.5\r\n7"],
        [("run", va, both("42.50\n" + H))])
    add("answer-127-bytes-no-line-end", ["--gt-reply", r"\{123* }42.5\r\n"],
        [("run", va, both(INCOMPLETE))])
    # 4096 bytes may reach the port in pieces, some after the purge: the humidity answer then
    # comes behind more than 127 blanks.
    add("answer-4096-bytes", ["--gt-reply", r"12.5\r\n\{4088* }\r\n"],
        [("run", va, both("12.50\n" + H, "12.50\n" + INCOMPLETE))])

    # The port vanishes between two runs: its node is gone, or the device hung up for good.
    add("port-removed", [], [
        ("run", va, both(T + H)),
        ("remove",),
        ("run", va, both(OPEN_FAILED)),
        ("run", ["-a", "-d", "COM3"], ("NaN\n",)),
    ])
    add("port-dead", ["--hangup-after", "1"], [
        ("run", vt, both(T)),
        ("run", vt, both(*READ_OR_WRITE)),
        ("run", vt, both(OPEN_FAILED)),
    ])

    # Two runs at the same moment: one has the port and the other cannot open it, or they do
    # not overlap and both read. Never a mixed or shared reading.
    pair = ("together", [va, va], both(T + H, OPEN_FAILED))
    quiet_pair = ("together", [["-a", "-d", "COM3"]] * 2, (T + H, "NaN\n"))
    add("two-runs-at-once", [], [pair] * 10 + [quiet_pair] * 5)

    # Standard output that cannot take the readings: closed, or a full disk. A reading that was
    # not written is no success, and with output closed the port must not take its place, so
    # the sensor receives nothing but the commands.
    commands_only = rb"(\n?G[TH]\n)*"
    add("stdout-closed", [], [("streams", "stdout-closed", va, 1)], log=commands_only)
    add("stdout-full", [], [("streams", "stdout-full", va, 1)], log=commands_only)
    add("standard-streams-closed", [], [("streams", "all-closed", va, 1)], log=commands_only)
    return cases


def plan_of(case, climora):
    plan = []
    for step in case.steps:
        if step[0] == "remove":
            plan.append({"remove": "/dev/ttyS2"})
        elif step[0] == "run":
            plan.append({"run": [climora] + step[1]})
        elif step[0] == "streams":
            plan.append({"run": [climora] + step[2], "streams": step[1]})
        else:
            plan.append({"together": [[climora] + args for args in step[1]]})
    return plan


def expectations(case):
    """(args, allowed) for each run, in the order inside.py records them; allowed is a status
    for a run without usable standard output."""
    for step in case.steps:
        if step[0] == "run":
            yield step[1], step[2]
        elif step[0] == "streams":
            yield step[2], step[3]
        elif step[0] == "together":
            for args in step[1]:
                yield args, step[2]


def judge(case, results, log, banner):
    """Returns the problems of one attempt and whether a late answer may explain them."""
    problems = []
    if case.log is not None and not re.fullmatch(case.log, log):
        problems.append("the sensor received %r" % log)
    late = False
    runs = list(expectations(case))
    if len(results) != len(runs):
        return ["%d runs recorded, %d planned" % (len(results), len(runs))], False
    for number, ((args, allowed), result) in enumerate(zip(runs, results), 1):
        out, status = result["out"], result["status"]
        where = "run %d (%s)" % (number, " ".join(args))
        if status == "killed":
            problems.append("%s did not end within 10 s: killed" % where)
            continue
        verbose = "-v" in args
        start = banner if verbose else ""
        expected_status = (well_formed(out[len(start):], requested(args), verbose)
                           if out.startswith(start) else None)
        if isinstance(allowed, int):
            ok, expected_status = True, allowed
        elif allowed == "form":
            ok = expected_status is not None
        else:
            ok = out in [a.replace("{V}", banner) for a in allowed]
        if not ok:
            problems.append("%s printed %r" % (where, out))
            late = late or NO_RESPONSE in out or out.endswith("NaN\n")
        elif status != expected_status:
            problems.append("%s ended with status %s after %r" % (where, status, out))
        reason = verbose and PORT_FAILURE.fullmatch(out)
        err_lines = result["err"].splitlines()
        if reason and (len(err_lines) != 1 or not err_lines[0].startswith("climora: ")):
            problems.append("%s wrote %r to stderr, not one reason line" % (where, result["err"]))
        elif not reason and result["err"]:
            problems.append("%s wrote to stderr: %r" % (where, result["err"]))
        if result["seconds"] > LIMIT_SECONDS:
            problems.append("%s took %.3f s" % (where, result["seconds"]))
    return problems, late


def run_plan(options, sim, plan, sim_options):
    """Runs a plan in the runner with the simulated port as COM3; returns the runner's status,
    its output, the bytes the sensor received and the records of the runs (None when there are
    none)."""
    plan_path = os.path.join(options.workdir, "plan.json")
    result_path = os.path.join(options.workdir, "result.json")
    with open(plan_path, "w") as plan_file:
        json.dump(plan, plan_file)
    if os.path.exists(result_path):
        os.remove(result_path)
    status, out, err, log, _ = sim.run(["python3", INSIDE, plan_path, result_path], sim_options,
                                       3, options.workdir)
    if status != 0 or not os.path.exists(result_path):
        return status, out + err, log, None
    with open(result_path) as result_file:
        return status, out + err, log, json.load(result_file)


def main():
    options = parse_arguments(__doc__)
    sim = Simulator(options.sim, timeout=120)
    banner = sim.banner([options.climora], options.workdir)
    # What starting the program costs here, for comparison: a run that only prints its usage.
    # The excess of a run over its protocol time is counted beyond that start-up time.
    _, _, _, reference = run_plan(options, sim, [{"run": [options.climora, "--help"]}] * 5, [])
    times = sorted(r["seconds"] for r in reference or [])
    start_cost = times[len(times) // 2] if times else 0.0
    print("reference: climora --help takes %.1f ms here (median of 5)" % (start_cost * 1000))
    failures = 0
    retried = 0
    worst = (0.0, "")
    worst_excess = (0.0, "")
    for case in fault_cases():
        for _ in attempts():
            status, said, log, results = run_plan(options, sim, plan_of(case, options.climora),
                                                  case.sim)
            if results is None:
                problems, late = ["the runner ended with %d: %r" % (status, said)], False
                results = []
            else:
                problems, late = judge(case, results, log, banner)
            if not problems or not late:
                break
            retried += 1
            print("late answer in %s (%s); running it again" % (case.name, problems[0]))
        times = []
        case_excess = (0.0, 0.0)
        for (args, _), result in zip(expectations(case), results):
            if result["status"] == "killed":
                continue
            seconds = result["seconds"]
            excess = seconds - start_cost - EXCHANGE_SECONDS * requested(args)
            times.append(seconds)
            label = "%s: %s" % (case.name, " ".join(args))
            worst = max(worst, (seconds, label))
            worst_excess = max(worst_excess, (excess, label))
            case_excess = max(case_excess, (excess, seconds))
        if case_excess[0] > SLACK_SECONDS:
            print("note: a run of %s took %.1f ms, %.1f ms over start-up and protocol time"
                  % (case.name, case_excess[1] * 1000, case_excess[0] * 1000))
        if problems:
            failures += 1
            print("FAIL %s" % case.name)
            for problem in problems:
                print("    " + problem)
        else:
            outcomes = sorted(set(r["out"].replace(banner, "{V}") for r in results))
            print("ok   %-24s %2d run(s), longest %5.1f ms; outputs %s" % (
                case.name, len(times), max(times) * 1000, outcomes))
    print("worst run time %.1f ms (%s); at most %.1f ms over start-up and protocol time (%s); "
          "%d case(s) repeated after a late answer"
          % (worst[0] * 1000, worst[1], worst_excess[0] * 1000, worst_excess[1], retried))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
