#!/usr/bin/env python3
"""The README's Zabbix UserParameter line for check_climora, tried by the real Zabbix agent.

The line is taken from the README as it stands, its plugin path pointed at the build tree, and
included in an agent configuration of the test's own; `zabbix_agentd -t KEY` (Debian:
zabbix-agent) then evaluates the item once, inside the simulator's namespace runner where the
simulated sensor is the only serial port, COM3. No agent is started and nothing listens.

    zabbix_test.py --sim build/tools/climora-sim --climora build/climora \
        --plugins build/monitoring --readme README.md --workdir DIR

Exit status: 0 all passed, 1 a case failed, 77 skipped (no zabbix_agentd, or no namespaces here).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

from climora_test.checklist import report, verdict
from climora_test.retry import attempts

SKIPPED = 77
PLUGINS = "/usr/lib/nagios/plugins/"

# name, simulator options, the item's value (the check's exit status)
CASES = [
    ("reading", [], "0"),
    ("silent sensor", ["--silent", "all"], "3"),
    ("port held", ["--hold"], "3"),
]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora")
    parser.add_argument("--plugins", required=True, help="directory holding check_climora")
    parser.add_argument("--readme", required=True, help="README.md with the UserParameter line")
    parser.add_argument("--workdir", required=True, help="directory for the agent's files")
    parser.add_argument("--agent",
                        default=shutil.which("zabbix_agentd") or "/usr/sbin/zabbix_agentd",
                        help="the zabbix_agentd program (default: from PATH or /usr/sbin)")
    return parser.parse_args()


def documented_line(readme):
    """The one UserParameter line of the README, and the item key it defines."""
    with open(readme) as text:
        lines = [line.strip() for line in text if line.startswith("UserParameter=")]
    if len(lines) != 1:
        raise SystemExit("FAIL: the README has %d UserParameter lines, expected 1" % len(lines))
    key = re.match(r"UserParameter=([^,\[]+)", lines[0]).group(1)
    return lines[0], key


def write_configuration(options, line):
    work = os.path.abspath(options.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "config"))
    included = os.path.join(work, "climora.conf")
    with open(included, "w") as out:
        out.write(line.replace(PLUGINS, os.path.abspath(options.plugins) + "/") + "\n")
    agent = os.path.join(work, "zabbix_agentd.conf")
    with open(agent, "w") as out:
        out.write("LogType=console\nPidFile=%s/zabbix_agentd.pid\nServer=127.0.0.1\n"
                  "ListenIP=127.0.0.1\nInclude=%s\n" % (work, included))
    return work, agent


def main():
    options = parse_arguments()
    if not os.access(options.agent, os.X_OK):
        print("SKIP: zabbix_agentd is not installed (Debian: zabbix-agent)")
        return SKIPPED
    line, key = documented_line(options.readme)
    work, agent = write_configuration(options, line)
    env = dict(os.environ, CLIMORA=os.path.abspath(options.climora),
               HOME=os.path.join(work, "config"), XDG_CONFIG_HOME=os.path.join(work, "config"))
    item = "%s[COM3]" % key
    for name, sim_options, value in CASES:
        for _ in attempts():
            done = subprocess.run([options.sim] + sim_options + ["--com", "3", "--", options.agent,
                                   "-c", agent, "-t", item], capture_output=True, text=True,
                                  env=env, timeout=60)
            if done.returncode == SKIPPED and "namespace" in done.stderr:
                print("SKIP: no namespace for the simulator: " + done.stderr.strip())
                return SKIPPED
            # A reading that missed its timing is UNKNOWN too: repeated, never accepted.
            if value == "3" or "[t|3]" not in done.stdout:
                break
        expected = "%s [t|%s]" % (item, value)
        got = " ".join(done.stdout.split())
        problems = []
        if got != expected or done.returncode != 0:
            problems.append("expected %r, status %d, %s" % (expected, done.returncode,
                                                            done.stderr.strip()))
        report("%s: zabbix_agentd -t answers %r" % (name, got), problems)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
