"""Answers at random times and in random pieces: every run prints the sensor's exact readings or
a failure, never another number.

The simulated sensor answers after a random delay (0-2 ms), in 1-7 pieces 0-3 ms apart, with
random values. Two kinds of runs:

  independent    each run meets a sensor that has nothing left to send from an earlier run:
                 natively a simulator of its own per run; under Wine (where starting Wine is
                 slow) runs in one session 100 ms apart, longer than any answer takes. Any
                 number other than the sensor's fails the test.
  back-to-back   runs in one session without a pause: the tail of an answer cut by one run's read
                 window may arrive after the next run's purge and be read as its answer. That is
                 a known limit of the single short read; it is counted and reported, not failed.

The suites' scripts call main(): natively tests/e2e/timing.py, under Wine tests/win/
timing_wine.py (wine=True: climora.exe through wine-run and repeat_runs.exe):

    PYTHONPATH=tests/support tests/e2e/timing.py --sim climora-sim --climora climora \\
        --runs 1000 --back-to-back 200
    PYTHONPATH=tests/support tests/win/timing_wine.py --sim climora-sim --climora climora.exe \\
        --wine-run tests/support/wine-run --wine-root DIR --repeat-runs repeat_runs.exe \\
        --runs 300 --back-to-back 100
"""

import argparse
import collections
import os
import random
import re
import subprocess
import sys

SKIPPED = 77
READING = re.compile(r"-?\d+\.\d\d")
# Failures that timing alone explains: the answer came too late, or only its start came.
TIMING_FAILURES = {"ERROR: No response.": "silent", "ERROR: Incomplete response.": "cut"}
# A shell loop for a native session: PROGRAM COUNT PAUSE (seconds) runs, each followed by
# "--- STATUS", as repeat_runs.exe does under Wine.
SESSION_LOOP = ('p=$1; n=$2; s=$3; i=0; while [ "$i" -lt "$n" ]; do "$p" -v -a -d COM3; '
                'echo "--- $?"; [ "$s" = 0 ] || sleep "$s"; i=$((i + 1)); done')


def parse_arguments(wine):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora (or climora.exe)")
    if wine:
        parser.add_argument("--wine-run", required=True,
                            help="tests/support/wine-run: run climora.exe under Wine")
        parser.add_argument("--wine-root", required=True, help="wine-run's --root")
        parser.add_argument("--repeat-runs", required=True, help="repeat_runs.exe")
    parser.add_argument("--runs", type=int, default=1000, help="independent runs")
    parser.add_argument("--back-to-back", type=int, default=200, help="back-to-back runs")
    parser.add_argument("--per-session", type=int, default=20,
                        help="runs per simulator session (back-to-back, and under Wine)")
    parser.add_argument("--pause-ms", type=int, default=0,
                        help="pause between the back-to-back runs (to measure how long a tail "
                             "may linger; default 0)")
    parser.add_argument("--seed", type=int, help="random seed (default: a new one, printed)")
    options = parser.parse_args()
    options.wine = wine
    return options


def random_sensor(rng):
    """The simulator's options for one session, and the readings it must give."""
    temperature = "%.2f" % rng.uniform(-99.99, 199.99)
    humidity = "%.2f" % rng.uniform(0, 100)
    options = ["--delay", str(rng.randint(0, 2)), "--pieces", str(rng.randint(1, 7)),
               "--gap", str(rng.randint(0, 3)), "--temperature", temperature,
               "--humidity", humidity]
    # What climora prints for them: the value in single precision, two decimals.
    return options, ["%.2f" % float(temperature), "%.2f" % float(humidity)]


def session_command(options, sensor, count, pause_ms):
    """The command that makes count runs against one simulator, pause_ms apart."""
    sim = [options.sim, "--com", "3", *sensor, "--"]
    if options.wine:
        program = "Z:" + os.path.abspath(options.climora)
        return sim + [options.wine_run, "--root", options.wine_root, "--",
                      options.repeat_runs, str(count), str(pause_ms), program,
                      "-v", "-a", "-d", "COM3"]
    return sim + ["sh", "-c", SESSION_LOOP, "sh", options.climora, str(count),
                  "%.3f" % (pause_ms / 1000.0)]


def split_runs(out):
    """The printed lines of each run of a session (banners left out) and its exit status."""
    runs, lines = [], []
    for line in out.replace("\r", "").split("\n"):
        if line.startswith("--- "):
            runs.append((lines, int(line[4:])))
            lines = []
        elif line and not line.startswith("climora V"):
            lines.append(line)
    return runs


def judge(lines, status, want):
    """How a run ended: "read" (both readings), "silent", "cut", "wrong: ..." (a number that is
    not the sensor's) or "bad: ..." (output that is no run of climora's)."""
    for at, line in enumerate(lines):
        last = at == len(lines) - 1
        if READING.fullmatch(line):
            if at >= len(want) or line != want[at]:
                return "wrong: %s printed, the sensor's values %s" % (line, " and ".join(want))
            if last and at == len(want) - 1:
                return "read" if status == 0 else "bad: status %d after the readings" % status
        elif last and status == 1:
            return TIMING_FAILURES.get(line, "other: " + line)
        else:
            break
    return "bad: %r, status %d" % (lines, status)


def run_sessions(options, rng, runs, pause_ms, per_session):
    """Runs sessions of per_session runs until runs are done; returns the endings in order,
    each with the session's options."""
    endings = []
    while len(endings) < runs:
        count = min(per_session, runs - len(endings))
        sensor, want = random_sensor(rng)
        done = subprocess.run(session_command(options, sensor, count, pause_ms),
                              capture_output=True, timeout=600)
        if done.returncode == SKIPPED:
            print("timing: SKIPPED: no namespace may be made here")
            sys.exit(SKIPPED)
        out = done.stdout.decode("latin-1")
        results = split_runs(out)
        if done.returncode != 0 or len(results) != count or done.stderr:
            sys.exit("timing: session %s ended with status %d after %d of %d runs: stdout %r, "
                     "stderr %r" % (" ".join(sensor), done.returncode, len(results), count, out,
                                    done.stderr))
        endings += [(judge(lines, status, want), sensor) for lines, status in results]
    return endings


def report(title, endings):
    kinds = collections.Counter(ending.split(":")[0] for ending, _ in endings)
    print("%s: %d runs: %d read, %d cut, %d silent, %d other failures, %d wrong numbers, "
          "%d malformed" % (title, len(endings), kinds["read"], kinds["cut"], kinds["silent"],
                            kinds["other"], kinds["wrong"], kinds["bad"]))
    return kinds


def main(wine=False):
    """Runs the test natively, or under Wine with wine; returns the exit status (0 passed, 1
    failed, 77 skipped)."""
    options = parse_arguments(wine)
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    print("timing: seed %d" % seed)
    rng = random.Random(seed)
    # Natively a session per run; under Wine runs 100 ms apart in sessions.
    independent = run_sessions(options, rng, options.runs, 100 if wine else 0,
                               options.per_session if wine else 1)
    faults = [(ending, sensor) for ending, sensor in independent
              if not ending.startswith(("read", "cut", "silent"))]
    kinds = report("independent", independent)
    back = run_sessions(options, rng, options.back_to_back, options.pause_ms,
                        options.per_session)
    back_kinds = report("back-to-back", back)
    # A tail read as the next run's answer prints a wrong number or, when it is no reading
    # ("5\r\n" is one, ".\r" is not), fails as an invalid answer.
    print("back-to-back: %d of %d runs read the tail of an earlier answer as theirs"
          % (back_kinds["wrong"] + back_kinds["other"], len(back)))
    for ending, sensor in [e for e in back if e[0].startswith(("wrong", "other"))][:5]:
        print("  for example: %s (sensor %s)" % (ending, " ".join(sensor)))
    faults += [(ending, sensor) for ending, sensor in back if ending.startswith("bad")]
    for ending, sensor in faults:
        print("FAIL %s (sensor %s)" % (ending, " ".join(sensor)))
    if kinds["read"] == 0:
        print("FAIL no independent run read the sensor at all")
        return 1
    return 1 if faults else 0

