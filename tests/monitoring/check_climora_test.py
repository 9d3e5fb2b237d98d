#!/usr/bin/env python3
"""The monitoring plugin check_climora against the real climora and the simulated sensor.

Each case runs the plugin inside the simulator's namespace runner (the simulated sensor is the
only serial port, COM3) and checks its exit status and its one output line: the status text
and the performance data. The performance data is read twice: by a strict reading of the
plugins' format here, and by the monitoring-plugins Perl library
(Monitoring::Plugin::Performance->parse_perfstring, Debian: libmonitoring-plugin-perl), as
graphing add-ons read it; where that library is missing, its part is skipped, saying so.

    check_climora_test.py --sim build/tools/climora-sim --climora build/climora \
        --check build/monitoring/check_climora --workdir DIR

Exit status: 0 all passed, 1 a case failed, 77 namespaces are not permitted here (skipped).

Index: the case table (Case, perf, CASES; USAGE, REFUSED); the performance data's form
(PERL_READER, RANGE, PERF_ITEM); parse_arguments, comma_locale, Runner (the plugin in the
simulator's runner); the performance data read twice (strict_perf, perl_perf, range_meaning,
perl_expected); the checks (check_case, check_refused, check_help_and_version; process_state,
check_timeout); main.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import time
from collections import namedtuple

from climora_test.checklist import report, verdict
from climora_test.retry import attempts

SKIPPED = 77
# What the status line says where the simulated answer missed climora's read window on a busy
# machine: such a run is repeated, never accepted in place of the expected line.
TIMING_REASONS = ("ERROR: No response.", "ERROR: Incomplete response.")

# name, simulator options, plugin arguments, environment additions, exit status, status text
# (before " | "), performance data (after it); a performance item is
# (label, value, warning, critical), value None for U.
Case = namedtuple("Case", "name sim args env status text perf")
T, H = "23.45", "41.20"  # the simulator's default readings
LIMITS = ["-w", "30", "-c", "35", "-W", "30:60", "-C", "20:70"]


def perf(temperature=T, humidity=H, tw="30", tc="35", hw="30:60", hc="20:70"):
    return [("temperature", temperature, tw, tc), ("humidity", humidity, hw, hc)]


CASES = [
    Case("normal", [], LIMITS, {}, 0,
         "CLIMORA OK - temperature 23.45, humidity 41.20", perf()),
    Case("no thresholds", [], [], {}, 0,
         "CLIMORA OK - temperature 23.45, humidity 41.20", perf(tw="", tc="", hw="", hc="")),
    Case("above warning", ["--temperature", "31.5"], LIMITS, {}, 1,
         "CLIMORA WARNING - temperature 31.50 (warning: 30), humidity 41.20", perf("31.50")),
    Case("at warning", ["--temperature", "30"], LIMITS, {}, 0,
         "CLIMORA OK - temperature 30.00, humidity 41.20", perf("30.00")),
    Case("above critical", ["--temperature", "35.01"], LIMITS, {}, 2,
         "CLIMORA CRITICAL - temperature 35.01 (critical: 35), humidity 41.20", perf("35.01")),
    Case("below a range, warning", ["--humidity", "29.99"], LIMITS, {}, 1,
         "CLIMORA WARNING - temperature 23.45, humidity 29.99 (warning: 30:60)",
         perf(humidity="29.99")),
    Case("below a range, critical", ["--humidity", "15"], LIMITS, {}, 2,
         "CLIMORA CRITICAL - temperature 23.45, humidity 15.00 (critical: 20:70)",
         perf(humidity="15.00")),
    Case("both, the worse counts", ["--temperature", "31", "--humidity", "75"], LIMITS, {}, 2,
         "CLIMORA CRITICAL - temperature 31.00 (warning: 30), humidity 75.00 (critical: 20:70)",
         perf("31.00", "75.00")),
    Case("below zero", ["--temperature", "-5.5"], ["-w", "0:", "-c", "-10:"], {}, 1,
         "CLIMORA WARNING - temperature -5.50 (warning: 0:), humidity 41.20",
         perf("-5.50", tw="0:", tc="-10:", hw="", hc="")),
    Case("inside @", ["--temperature", "15"], ["-w", "@10:20", "-C", "~:5"], {}, 2,
         "CLIMORA CRITICAL - temperature 15.00 (warning: @10:20), humidity 41.20 (critical: ~:5)",
         perf("15.00", tw="@10:20", tc="", hw="", hc="~:5")),
    Case("long options", [], ["--warning=20", "--critical", "40", "--humidity-warning=~:40",
                              "--humidity-critical", "50"], {}, 1,
         "CLIMORA WARNING - temperature 23.45 (warning: 20), humidity 41.20 (warning: ~:40)",
         perf(tw="20", tc="40", hw="~:40", hc="50")),
    Case("reading too large to compare", ["--humidity", "1e15"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - reading 999999986991104.00 is beyond the 12 digits that the check "
         "compares", perf(T, None)),
    Case("silent", ["--silent", "all"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - ERROR: No response.", perf(None, None)),
    Case("garbage", ["--gt-reply", r"ERR\r\n"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - ERROR: Invalid response.", perf(None, None)),
    Case("decimal comma from the sensor", ["--gt-reply", r"23,45\r\n"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - ERROR: Invalid response.", perf(None, None)),
    Case("cut answer", ["--gt-reply", "23.4"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - ERROR: Incomplete response.", perf(None, None)),
    Case("humidity garbage", ["--humidity", "wet"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - ERROR: Invalid response.", perf(T, None)),
    Case("port held", ["--hold"], LIMITS, {}, 3,
         "CLIMORA UNKNOWN - COM3: Error: Open Port", perf(None, None)),
    Case("no such port", [], ["-d", "COM4"] + LIMITS, {}, 3,
         "CLIMORA UNKNOWN - COM4: Error: Open Port", perf(None, None)),
    # {locale} is a locale with a decimal comma, made for the test (see comma_locale).
    Case("decimal comma locale", ["--temperature", "22.51"],
         ["-w", "22.5", "-c", "~:30.75", "-W", "41.2:41.2"], {"LC_ALL": "{locale}"}, 1,
         "CLIMORA WARNING - temperature 22.51 (warning: 22.5), humidity 41.20",
         perf("22.51", tw="22.5", tc="~:30.75", hw="41.2:41.2", hc="")),
    Case("climora missing", [], LIMITS, {"CLIMORA": "/nonexistent/climora"}, 3,
         "CLIMORA UNKNOWN - climora is not installed (no program /nonexistent/climora)", None),
]

# Command lines that are refused before climora runs: status 3, the reason, the usage line.
USAGE = "Usage: check_climora -d COMn [-w RANGE] [-c RANGE] [-W RANGE] [-C RANGE] [-t SECONDS]"
REFUSED = [
    ([], "no device given (-d COMn)"),
    (["-d", "/dev/ttyUSB0"], "device \"/dev/ttyUSB0\" is no port from COM1 to COM99"),
    (["-d", "COM0"], "device \"COM0\" is no port from COM1 to COM99"),
    (["-d", "COM100"], "device \"COM100\" is no port from COM1 to COM99"),
    (["-d", "COM3", "-w", "35:30"], "-w \"35:30\" is no range (10, 10:, ~:10, 10:20, @10:20)"),
    (["-d", "COM3", "-c", "22,5"], "-c \"22,5\" is no range (10, 10:, ~:10, 10:20, @10:20)"),
    (["-d", "COM3", "-W", "@"], "-W \"@\" is no range (10, 10:, ~:10, 10:20, @10:20)"),
    (["-d", "COM3", "-C", "1e3"], "-C \"1e3\" is no range (10, 10:, ~:10, 10:20, @10:20)"),
    (["-d", "COM3", "-t", "0"], "time-out \"0\" is no number of seconds from 1 to 3600"),
    (["-d", "COM3", "-t", "3601"], "time-out \"3601\" is no number of seconds from 1 to 3600"),
    (["-d", "COM3", "-w"], "option -w needs an argument"),
    (["-d", "COM3", "-x"], "unknown option or argument: -x"),
    (["-d", "COM3", "extra"], "unknown option or argument: extra"),
]

# The Perl library's reading of performance data: one line per item, label, value, warning and
# critical, tab-separated.
PERL_READER = r"""
use Monitoring::Plugin::Performance;
sub range {
    my $r = shift;
    return "" unless defined $r && $r->is_set;
    return join(",", $r->alert_on ? "inside" : "outside",
                $r->start_infinity ? "-inf" : $r->start + 0,
                $r->end_infinity ? "inf" : $r->end + 0);
}
for my $p (Monitoring::Plugin::Performance->parse_perfstring($ARGV[0])) {
    print join("\t", $p->label, $p->value, range($p->threshold->warning),
               range($p->threshold->critical)), "\n";
}
"""
# A strict reading of the format: 'label'=value[UOM];[warn];[crit];[min];[max], value U where
# none was determined, the ranges in the plugins' range syntax.
RANGE = r"(@?(~|[-+]?\d+(\.\d+)?)?:?([-+]?\d+(\.\d+)?)?)"
PERF_ITEM = re.compile(r"([a-z]+)=(U|-?\d+\.\d\d)(?:;(%s)(?:;(%s))?)?$" % (RANGE, RANGE))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora")
    parser.add_argument("--check", required=True, help="path of check_climora")
    parser.add_argument("--workdir", required=True, help="directory for the run's files")
    parser.add_argument("-k", dest="pattern", help="run only cases whose name holds this text")
    return parser.parse_args()


def comma_locale(workdir):
    """A German locale (decimal comma) compiled into workdir: (LOCPATH, name), or None where
    localedef or the locale sources (Debian: locales) are missing."""
    path = os.path.join(workdir, "locale")
    name = "de_DE.UTF-8"
    if not os.path.isdir(os.path.join(path, name)):
        os.makedirs(path, exist_ok=True)
        try:
            made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                                   os.path.join(path, name)], capture_output=True)
        except FileNotFoundError:
            return None
        if made.returncode not in (0, 1):  # 1: made, with warnings
            return None
    env = dict(os.environ, LOCPATH=path, LC_ALL=name)
    shown = subprocess.run(["printf", "%.1f", "1.5"], env=env, capture_output=True, text=True)
    return (path, name) if shown.stdout == "1,5" else None


class Runner:
    def __init__(self, options):
        self.options = options
        self.realtime = ["--realtime"] if os.geteuid() == 0 else []
        home = os.path.join(options.workdir, "home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, "config"))
        # A HOME and XDG_CONFIG_HOME of the test's own: the tester's port links never count.
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        CLIMORA=os.path.abspath(options.climora), LC_ALL="C.UTF-8")
        self.env.pop("LOCPATH", None)

    def run(self, sim_options, args, env=None, timeout=60):
        """Runs the plugin in the simulator's namespace: (status, stdout, stderr, seconds)."""
        argv = ([self.options.sim] + self.realtime + list(sim_options) + ["--com", "3", "--"]
                + [self.options.check] + list(args))
        started = time.monotonic()
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=dict(self.env, **(env or {})), timeout=timeout)
        return done.returncode, done.stdout, done.stderr, time.monotonic() - started


def strict_perf(text):
    items = []
    for word in text.split(" "):
        match = PERF_ITEM.match(word)
        if not match:
            return "not in the plugins' format: %r" % word
        value = None if match.group(2) == "U" else match.group(2)
        items.append((match.group(1), value, match.group(3) or "", match.group(9) or ""))
    return items


def perl_perf(text):
    done = subprocess.run(["perl", "-e", PERL_READER, text], capture_output=True, text=True)
    if done.returncode != 0:
        return "perl failed: " + done.stderr
    return [tuple(line.split("\t")) for line in done.stdout.splitlines()]


def range_meaning(text):
    """A range as the library tells it: "outside|inside,start,end" (-inf, inf), or ""."""
    if not text:
        return ""
    inside = text.startswith("@")
    text = text.lstrip("@")
    low, colon, high = text.partition(":")
    if not colon:
        low, high = "0", low
    low = "-inf" if low == "~" else "%g" % float(low or 0)
    high = "%g" % float(high) if high else "inf"
    return "%s,%s,%s" % ("inside" if inside else "outside", low, high)


def perl_expected(items):
    """What the library makes of the items: it drops an item whose value is U, and does not
    read a threshold that starts with @ (nor the critical one after such a warning one)."""
    expected = []
    for label, value, warning, critical in items:
        if value is None:
            continue
        if warning.startswith("@"):
            warning = critical = ""
        elif critical.startswith("@"):
            critical = ""
        expected.append((label, "%g" % float(value), range_meaning(warning),
                         range_meaning(critical)))
    return expected


def check_case(runner, case, perl, locale):
    """Returns the problems of one case, repeating a run that missed its timing."""
    env = dict(case.env)
    if env.get("LC_ALL") == "{locale}":
        if locale is None:
            print("SKIP: %s: no locale with a decimal comma could be made (Debian: locales)"
                  % case.name)
            return []
        env.update(LOCPATH=locale[0], LC_ALL=locale[1])
    args = case.args if any(a == "-d" for a in case.args) else ["-d", "COM3"] + case.args
    for _ in attempts():
        status, out, err, _ = runner.run(case.sim, args, env)
        if status == SKIPPED and "namespace" in err:
            raise SystemExit(SKIPPED)
        # A timing miss is repeated unless it is the very failure the case expects.
        if (any(reason in out for reason in TIMING_REASONS)
                and not any(reason in case.text for reason in TIMING_REASONS)):
            continue
        break
    problems = []
    if status != case.status:
        problems.append("exit status %d, expected %d" % (status, case.status))
    lines = out.split("\n")
    if len(lines) != 2 or lines[1] != "":
        problems.append("not one line: %r" % out)
    text, _, performance = lines[0].partition(" | ")
    if text != case.text:
        problems.append("status text %r, expected %r" % (text, case.text))
    if err:
        problems.append("standard error %r" % err)
    if case.perf is None:
        return problems
    got = strict_perf(performance)
    if got != case.perf:
        problems.append("performance data %r reads as %r, expected %r"
                        % (performance, got, case.perf))
    if perl:
        got = perl_perf(performance)
        if got != perl_expected(case.perf):
            problems.append("Monitoring::Plugin::Performance reads %r as %r, expected %r"
                            % (performance, got, perl_expected(case.perf)))
    return problems


def check_refused(runner):
    problems = []
    for args, reason in REFUSED:
        status, out, err, _ = runner.run([], args)
        expected = "CLIMORA UNKNOWN - %s\n%s\n" % (reason, USAGE)
        if status != 3 or out != expected:
            problems.append("%s: status %d, output %r; expected 3, %r" % (args, status, out,
                                                                          expected))
    return problems


def check_help_and_version(runner):
    problems = []
    status, out, _, _ = runner.run([], ["--version"])
    if status != 3 or not re.fullmatch(r"check_climora v1\.01\.00 \(climora 1\.01\.00\)\n", out):
        problems.append("--version: status %d, %r" % (status, out))
    for option in ("-h", "--help"):
        status, out, _, _ = runner.run([], [option])
        for wanted in (USAGE, "-t, --timeout=SECONDS", "@10:20", "Copyright"):
            if wanted not in out:
                problems.append("%s: %r missing from the help" % (option, wanted))
        if status != 3:
            problems.append("%s: status %d, expected 3" % (option, status))
    return problems


def process_state(pid):
    """The state letter of a process (Z: ended, not yet reaped), None where there is none."""
    try:
        with open("/proc/%d/stat" % pid) as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def check_timeout(runner, workdir):
    """A climora that hangs, even through SIGTERM, is stopped after the time-out (and SIGKILL
    a second later) and the check says UNKNOWN."""
    hanging = os.path.join(workdir, "hanging-climora")
    pid_file = os.path.join(workdir, "hanging.pid")
    with open(hanging, "w") as script:
        script.write("#!/bin/sh\necho $$ > '%s'\ntrap '' TERM\nwhile :; do sleep 1; done\n"
                     % pid_file)
    os.chmod(hanging, stat.S_IRWXU)
    status, out, _, seconds = runner.run([], ["-d", "COM3", "-t", "1", "-w", "30"],
                                         {"CLIMORA": hanging})
    problems = []
    expected = ("CLIMORA UNKNOWN - climora gave no reading within 1 seconds"
                " | temperature=U;30 humidity=U\n")
    if status != 3 or out != expected:
        problems.append("time-out: status %d, %r; expected 3, %r" % (status, out, expected))
    if not 0.9 < seconds < 10:
        problems.append("time-out of 1 s took %.1f s" % seconds)
    with open(pid_file) as text:
        pid = int(text.read())
    if process_state(pid) not in (None, "Z"):
        problems.append("the hanging climora (pid %d) still runs after the check" % pid)
    return problems


def main():
    options = parse_arguments()
    os.makedirs(options.workdir, exist_ok=True)
    runner = Runner(options)
    perl = subprocess.run(["perl", "-MMonitoring::Plugin::Performance", "-e", "1"],
                          capture_output=True).returncode == 0 if shutil.which("perl") else False
    if not perl:
        print("SKIP: the Perl library's reading of the performance data: "
              "Monitoring::Plugin::Performance is not installed "
              "(Debian: libmonitoring-plugin-perl)")
    locale = comma_locale(options.workdir)
    for case in CASES:
        if options.pattern and options.pattern not in case.name:
            continue
        problems = check_case(runner, case, perl, locale)
        report(case.name, problems)
    if not options.pattern:
        for name, problems in (("refused command lines", check_refused(runner)),
                               ("help and version", check_help_and_version(runner)),
                               ("time-out", check_timeout(runner, options.workdir))):
            report(name, problems)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
