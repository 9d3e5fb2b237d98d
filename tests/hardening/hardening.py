#!/usr/bin/env python3
"""Hardening tests of the native climora binary against the simulated sensor.

    hardening.py faults   --sim SIM --climora CLIMORA --workdir DIR
    hardening.py valgrind --sim SIM --climora CLIMORA --workdir DIR [--valgrind PATH]
    hardening.py escape   --sim SIM --climora CLIMORA --workdir DIR [--strace PATH] [--sanitized]
    hardening.py objects  --nm NM OBJECT...

faults:   a matrix of misbehaving sensors and ports (hang-ups, floods, slow and overlong
          answers, a port that vanishes, two runs at once). Every run must end on its own with
          one of the outputs the case allows, the matching status and nothing on standard error
          but, verbose after a failed open, read or write, one reason line; its time is
          measured inside the namespace and reported.
valgrind: memcheck over whole runs (rejected command line, no such port, both readings, no
          answer, a hang-up): no invalid access, no leak, the port closed at exit; the heap
          allocations of each run are reported.
escape:   device texts that look like paths: under strace, the only names looked at or opened
          besides the program's own libraries are the user's and the system's port link of the
          port the naming rule gives and, where neither exists, its /dev/ttyS node.
objects:  none of the program's own object files refers to an allocation function.

Runs against a port go through the simulator's namespace runner (via the end-to-end driver),
where the simulated sensor is the only serial port. Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import e2e  # noqa: E402  (the end-to-end driver: runs a command in the simulator's runner)

SKIPPED = 77
INSIDE = os.path.join(HERE, "inside.py")

T = "23.45\n"
H = "41.20\n"
READ_OR_WRITE = ("ERROR: Error: Read\n", "ERROR: Error: Write\n")
INVALID = "ERROR: Invalid response.\n"
NO_RESPONSE = "ERROR: No response.\n"
INCOMPLETE = "ERROR: Incomplete response.\n"
OPEN_FAILED = "COM3: Error: Open Port\n"
VERBOSE_FAILURES = {"ERROR: Error: Read", "ERROR: Error: Write", "ERROR: No response.",
                    "ERROR: Invalid response.", "ERROR: Incomplete response.",
                    "COM3: Error: Open Port"}
READING = re.compile(r"-?\d+\.\d\d")

# Time a run may take at most, whatever the machine's load; the measured times are reported.
LIMIT_SECONDS = 2.0
# What the protocol itself takes per exchange: the 1 ms pause and a read of at most ~1 ms.
EXCHANGE_SECONDS = 0.0025
# A run is reported (not failed) when it takes this much longer than its protocol time.
SLACK_SECONDS = 0.050


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["faults", "valgrind", "escape", "objects"])
    parser.add_argument("--sim", help="path of climora-sim")
    parser.add_argument("--climora", help="path of the climora binary")
    parser.add_argument("--workdir", default=".", help="directory for logs")
    parser.add_argument("--valgrind", default=shutil.which("valgrind"))
    parser.add_argument("--strace", default=shutil.which("strace"))
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--sanitized", action="store_true",
                        help="the binary carries sanitizers (they read /proc/self)")
    parser.add_argument("objects", nargs="*", help="object files (objects)")
    return parser.parse_intermixed_args()


def runner_options(options):
    """The settings the end-to-end driver's run() reads."""
    return types.SimpleNamespace(sim=options.sim, no_realtime=False, timeout=120)


def banner_of(options):
    status, out, err, _, _ = e2e.run(runner_options(options), [options.climora], [], None,
                                     options.workdir)
    if status == SKIPPED:
        print("skipped: %s" % err.decode("latin-1").strip())
        sys.exit(SKIPPED)
    return out.decode("latin-1").split("\n", 1)[0] + "\n"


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
        reason = verbose and e2e.PORT_FAILURE.fullmatch(out)
        err_lines = result["err"].splitlines()
        if reason and (len(err_lines) != 1 or not err_lines[0].startswith("climora: ")):
            problems.append("%s wrote %r to stderr, not one reason line" % (where, result["err"]))
        elif not reason and result["err"]:
            problems.append("%s wrote to stderr: %r" % (where, result["err"]))
        if result["seconds"] > LIMIT_SECONDS:
            problems.append("%s took %.3f s" % (where, result["seconds"]))
    return problems, late


def run_plan(options, plan, sim):
    """Runs a plan in the runner with the simulated port as COM3; returns the runner's status,
    its output, the bytes the sensor received and the records of the runs (None when there are
    none)."""
    plan_path = os.path.join(options.workdir, "plan.json")
    result_path = os.path.join(options.workdir, "result.json")
    with open(plan_path, "w") as plan_file:
        json.dump(plan, plan_file)
    if os.path.exists(result_path):
        os.remove(result_path)
    status, out, err, log, _ = e2e.run(runner_options(options),
                                       ["python3", INSIDE, plan_path, result_path], sim, 3,
                                       options.workdir)
    if status != 0 or not os.path.exists(result_path):
        return status, out + err, log, None
    with open(result_path) as result_file:
        return status, out + err, log, json.load(result_file)


def run_faults(options):
    banner = banner_of(options)
    # What starting the program costs here, for comparison: a run that only prints its usage.
    # The excess of a run over its protocol time is counted beyond that start-up time.
    _, _, _, reference = run_plan(options, [{"run": [options.climora, "--help"]}] * 5, [])
    times = sorted(r["seconds"] for r in reference or [])
    start_cost = times[len(times) // 2] if times else 0.0
    print("reference: climora --help takes %.1f ms here (median of 5)" % (start_cost * 1000))
    failures = 0
    retried = 0
    worst = (0.0, "")
    worst_excess = (0.0, "")
    for case in fault_cases():
        for _ in e2e.attempts():
            status, said, log, results = run_plan(options, plan_of(case, options.climora),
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


# --- valgrind -----------------------------------------------------------------------------------

def run_valgrind(options):
    if not options.valgrind:
        print("skipped: valgrind is not installed (Debian package valgrind)")
        return SKIPPED
    banner = banner_of(options)
    va = ["-v", "-a", "-d", "COM3"]
    runs = [
        # name, port (None: no port at all), simulator options, arguments, allowed outputs
        ("rejected-command-line", None, [], ["--bogus"], None),
        ("no-such-port", None, [], va, (banner + OPEN_FAILED,)),
        ("both-readings", 3, [], va, (banner + T + H,)),
        ("no-response", 3, ["--silent", "all"], va, (banner + NO_RESPONSE,)),
        ("hang-up", 3, ["--hangup-after", "1"], va, tuple(banner + T + e for e in READ_OR_WRITE)),
    ]
    failures = 0
    for name, com, sim, args, allowed in runs:
        log = os.path.join(options.workdir, "memcheck-%s.log" % name)
        command = [options.valgrind, "--log-file=" + log, "--error-exitcode=99",
                   "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                   "--track-fds=yes", options.climora] + args
        for _ in e2e.attempts():
            status, out, err, _, _ = e2e.run(runner_options(options), command, sim, com,
                                             options.workdir)
            text = out.decode("latin-1")
            if allowed is None or text in allowed or NO_RESPONSE not in text:
                break
            print("late answer under valgrind in %s; running it again" % name)
        with open(log) as log_file:
            report = log_file.read()
        problems = []
        if allowed is None:
            if status != 1 or not text.startswith(banner) or "\nUsage: " not in text:
                problems.append("printed %r, status %d" % (text, status))
        elif text not in allowed or status != 1 - (text == banner + T + H):
            problems.append("printed %r, status %d" % (text, status))
        errors = re.search(r"ERROR SUMMARY: (\d+) errors", report)
        if status == 99 or not errors or errors.group(1) != "0":
            problems.append("memcheck found errors")
        if "in use at exit: 0 bytes in 0 blocks" not in report:
            problems.append("heap blocks left at exit")
        descriptors = report[report.find("FILE DESCRIPTORS"):]
        if "/dev/ttyS" in descriptors:
            problems.append("the port is still open at exit")
        usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes",
                          report)
        allocations = ("%s allocation(s), %s bytes" % (usage.group(1), usage.group(3))
                       if usage else "no heap summary")
        if problems:
            failures += 1
            print("FAIL %s: %s (log %s)" % (name, "; ".join(problems), log))
            print(report)
        else:
            print("ok   %-22s no errors, no leaks, port closed; %s" % (name, allocations))
    return 1 if failures else 0


# --- Device texts that look like paths ----------------------------------------------------------

ESCAPES = [
    # device text, the port number the naming rule gives, the user's port links
    ("..\\..\\etc\\passwd", 1, {}),
    ("../../etc/passwd", 1, {}),
    ("/etc/passwd", 1, {}),
    ("/dev/ttyS2", 1, {}),
    ("COM3/../../x", 3, {}),
    ("\\\\.\\COM3\\..\\x", 3, {}),
    ("/tmp/COM5", 5, {}),
    ("COM99/..", 99, {}),
    ("/" * 4000 + "COM7", 1, {}),
    ("." * 58 + "COM7" + "x" * 4000, 7, {}),
    # Through a link: the link is looked at, then what it leads to, then it is opened (the
    # kernel follows it).
    ("../COM6/../../etc/passwd", 6, {"com6": "/dev/ttyS2"}),
    ("/dev/ttyUSB0", 1, {"com1": "/dev/ttyS2"}),
]

# Calls that take a file name, as strace writes them: open(...), openat(AT_FDCWD, ...),
# newfstatat(AT_FDCWD, ...), statx(AT_FDCWD, ...), lstat(...).
NAMED = re.compile(r'^(?:\d+ +)?(\w+)\((?:[A-Z_]+, )?"([^"]*)"')
LIBRARIES = re.compile(r"^(/etc/ld\.so\.(cache|preload)|/(usr/)?lib(32|64|x32)?/.*)$")


def expected_paths(workdir, com, links):
    """The names climora may look at or open, in order: the user's port directory (whose owner
    decides whether its links count) and its entry comN (the run's own XDG_CONFIG_HOME, see
    e2e.user_environment), then, where the user has none, the system's, and the node
    /dev/ttyS(N-1), which the simulator's port is when the port number is its."""
    ports = os.path.join(os.path.abspath(workdir), "config", "climora", "ports")
    user = os.path.join(ports, "com%d" % com)
    if "com%d" % com in links:
        return [ports, user, user, user]
    return [ports, user, "/etc/climora/ports/com%d" % com, "/dev/ttyS%d" % (com - 1)]


def run_escape(options):
    if not options.strace:
        print("skipped: strace is not installed (Debian package strace)")
        return SKIPPED
    if options.sanitized:
        # LeakSanitizer cannot work under ptrace; the other checks stay on.
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    banner_of(options)
    failures = 0
    trace = os.path.join(options.workdir, "strace.log")
    for device, com, links in ESCAPES:
        # The simulator's port is the one the text names, or the link's target.
        port_com = 3 if links else com
        command = [options.strace, "-f", "-qq", "-o", trace,
                   "-e", "trace=open,openat,openat2,creat,%%stat", options.climora, "-d", device]
        for _ in e2e.attempts():
            status, out, err, _, _ = e2e.run(runner_options(options), command, [], port_com,
                                             options.workdir, links)
            if out != b"NaN\n":
                break
        named = []
        with open(trace) as lines:
            for line in lines:
                match = NAMED.match(line)
                if match and not LIBRARIES.match(match.group(2)) and not (
                        options.sanitized and match.group(2).startswith("/proc/self/")):
                    named.append(match.group(2))
        expected = expected_paths(options.workdir, com, links)
        problems = []
        if out != T.encode() or status != 0:
            problems.append("printed %r, status %d: the port was not reached" % (out, status))
        if named != expected:
            problems.append("looked at and opened %s, expected %s" % (named, expected))
        shown = device if len(device) < 40 else device[:20] + "...(%d)" % len(device)
        if problems:
            failures += 1
            print("FAIL %r: %s" % (shown, "; ".join(problems)))
        else:
            config = os.path.join(os.path.abspath(options.workdir), "config")
            print("ok   %-32r looked at and opened only %s" % (
                shown, ", ".join(p.replace(config, "$XDG_CONFIG_HOME") for p in expected)))
    return 1 if failures else 0


# --- Allocation functions in the program's own code ---------------------------------------------

ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|reallocarray|free|aligned_alloc|"
                        r"posix_memalign|memalign|valloc|pvalloc|strdup|strndup|asprintf|"
                        r"vasprintf|getline|getdelim|open_memstream|__cxa_allocate_exception|"
                        r"_Zn[wa].*|_Zd[la].*)$")


def run_objects(options):
    failures = 0
    for path in options.objects:
        listing = subprocess.run([options.nm, "--undefined-only", "--format=posix", path],
                                 capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[0] for line in listing.splitlines() if line.strip()]
        bad = [symbol for symbol in symbols if ALLOCATORS.match(symbol)]
        name = os.path.basename(path)
        if bad:
            failures += 1
            print("FAIL %s refers to %s" % (name, ", ".join(bad)))
        else:
            print("ok   %s: no allocation function among its %d external references"
                  % (name, len(symbols)))
    return 1 if failures or not options.objects else 0


def main():
    options = parse_arguments()
    if options.what != "objects":
        options.workdir = os.path.abspath(options.workdir)
        os.makedirs(options.workdir, exist_ok=True)
        options.climora = os.path.abspath(options.climora)
    return {"faults": run_faults, "valgrind": run_valgrind, "escape": run_escape,
            "objects": run_objects}[options.what](options)


if __name__ == "__main__":
    sys.exit(main())
