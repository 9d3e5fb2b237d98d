#!/usr/bin/env python3
"""check_climora run by a real monitoring engine: Debian's nagios4, through its own configuration.

For each case a Nagios of the test's own (a configuration in the work directory: one host, one
service with the command definition that the package installs for Debian's nagios4,
monitoring/climora.cfg, its plugin path pointed at the build tree; checks at once, the status
file every second) starts inside the simulator's namespace runner, where the simulated sensor is
the only serial port, COM3. Once Nagios has checked the service, the state, the output and the
performance data it recorded in its status file are compared with what the case expects; then
that Nagios is stopped.

    nagios_test.py --sim build/tools/climora-sim --climora build/climora \
        --plugins build/monitoring --command monitoring/climora.cfg --workdir DIR

Exit status: 0 all passed, 1 a case failed, 77 skipped (no nagios4, or no namespaces here).
"""

import argparse
import os
import shutil
import subprocess
import sys

from climora_test.checklist import report, verdict
from climora_test.retry import attempts

SKIPPED = 77
TIMING_REASONS = ("ERROR: No response.", "ERROR: Incomplete response.")

# name, simulator options, state, plugin output, performance data
CASES = [
    ("normal", [], "0", "CLIMORA OK - temperature 23.45, humidity 41.20",
     "temperature=23.45;30;35 humidity=41.20;30:60;20:70"),
    ("above warning", ["--temperature", "31.5"], "1",
     "CLIMORA WARNING - temperature 31.50 (warning: 30), humidity 41.20",
     "temperature=31.50;30;35 humidity=41.20;30:60;20:70"),
    ("below a range", ["--humidity", "15"], "2",
     "CLIMORA CRITICAL - temperature 23.45, humidity 15.00 (critical: 20:70)",
     "temperature=23.45;30;35 humidity=15.00;30:60;20:70"),
    ("silent", ["--silent", "all"], "3", "CLIMORA UNKNOWN - ERROR: No response.",
     "temperature=U;30;35 humidity=U;30:60;20:70"),
]

OBJECTS = """\
define timeperiod {
    timeperiod_name  always
    alias            always
    sunday           00:00-24:00
    monday           00:00-24:00
    tuesday          00:00-24:00
    wednesday        00:00-24:00
    thursday         00:00-24:00
    friday           00:00-24:00
    saturday         00:00-24:00
}
define command {
    command_name  notify-nobody
    command_line  /bin/true
}
define contact {
    contact_name                   nobody
    host_notifications_enabled     0
    service_notifications_enabled  0
    host_notification_period       always
    service_notification_period    always
    host_notification_options      n
    service_notification_options   n
    host_notification_commands     notify-nobody
    service_notification_commands  notify-nobody
}
define host {
    host_name            sensor-host
    address              127.0.0.1
    max_check_attempts   1
    check_period         always
    notification_period  always
    contacts             nobody
}
define service {
    host_name            sensor-host
    service_description  Climate
    check_command        check_climora!COM3!30!35!30:60!20:70
    max_check_attempts   1
    check_interval       1
    retry_interval       1
    check_period         always
    notification_period  always
    contacts             nobody
}
"""

MAIN = """\
log_file={w}/nagios.log
cfg_file={w}/climora.cfg
cfg_file={w}/objects.cfg
resource_file={w}/resource.cfg
object_cache_file={w}/objects.cache
precached_object_file={w}/objects.precache
status_file={w}/status.dat
status_update_interval=1
temp_file={w}/nagios.tmp
temp_path={w}
check_result_path={w}/checkresults
lock_file={w}/nagios.lock
query_socket={w}/nagios.qh
nagios_user={user}
nagios_group={group}
check_external_commands=0
retain_state_information=0
enable_notifications=0
execute_host_checks=0
service_inter_check_delay_method=n
check_result_reaper_frequency=1
use_syslog=0
log_rotation_method=n
illegal_macro_output_chars=`~$&|'"<>
"""

# Runs inside the namespace: starts Nagios, waits (up to 60 s) until the status file shows the
# service checked, keeps the service's entry, stops that Nagios (its status file goes with it).
INSIDE = """\
#!/bin/sh
cd "$1" || exit 2
rm -f status.dat service.txt
"$2" "$1/nagios.cfg" >nagios.out 2>&1 &
pid=$!
i=0
while [ $i -lt 600 ]; do
    if [ -f status.dat ] &&
        awk '/^servicestatus/,/}/' status.dat | grep -q -x '[[:space:]]*has_been_checked=1'; then
        awk '/^servicestatus/,/}/' status.dat >service.txt
        break
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
done
kill $pid 2>/dev/null
wait $pid
[ -s service.txt ]
"""


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora")
    parser.add_argument("--plugins", required=True, help="directory holding check_climora")
    parser.add_argument("--command", required=True,
                        help="the packaged command definition (monitoring/climora.cfg)")
    parser.add_argument("--workdir", required=True, help="directory for Nagios' files")
    parser.add_argument("--nagios", default=shutil.which("nagios4") or "/usr/sbin/nagios4",
                        help="the nagios4 program (default: from PATH or /usr/sbin)")
    return parser.parse_args()


def command_definition(options):
    """The command definition that the package installs in /etc/nagios-plugins/config, which
    Debian's nagios4 reads, with the plugin of the build tree."""
    with open(options.command) as text:
        definition = text.read()
    if "/usr/lib/nagios/plugins/check_climora " not in definition:
        raise SystemExit("FAIL: %s runs no /usr/lib/nagios/plugins/check_climora" % options.command)
    return definition.replace("/usr/lib/nagios/plugins/", os.path.abspath(options.plugins) + "/")


def write_configuration(options):
    work = os.path.abspath(options.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "checkresults"))
    os.makedirs(os.path.join(work, "config"))
    user = "root" if os.geteuid() == 0 else os.environ.get("USER", "nobody")
    files = {
        "objects.cfg": OBJECTS,
        "nagios.cfg": MAIN.format(w=work, user=user, group=user),
        "resource.cfg": "$USER1$=%s\n" % os.path.abspath(options.plugins),
        "climora.cfg": command_definition(options),
        "inside.sh": INSIDE,
    }
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as out:
            out.write(text)
    verified = subprocess.run([options.nagios, "-v", os.path.join(work, "nagios.cfg")],
                              capture_output=True, text=True)
    if verified.returncode != 0:
        raise SystemExit("FAIL: nagios4 -v refuses the configuration:\n" + verified.stdout)
    return work


def service_entry(work):
    fields = {}
    with open(os.path.join(work, "service.txt")) as entry:
        for line in entry:
            name, equal, value = line.strip().partition("=")
            if equal:
                fields[name] = value
    return fields


def run_case(options, work, sim_options):
    """Runs one Nagios in the namespace: (status of the run, its stderr, the service entry)."""
    env = dict(os.environ, CLIMORA=os.path.abspath(options.climora),
               HOME=os.path.join(work, "config"), XDG_CONFIG_HOME=os.path.join(work, "config"))
    realtime = ["--realtime"] if os.geteuid() == 0 else []
    done = subprocess.run([options.sim] + realtime + sim_options + ["--com", "3", "--", "sh",
                           os.path.join(work, "inside.sh"), work, options.nagios],
                          capture_output=True, text=True, env=env, timeout=120)
    entry = service_entry(work) if done.returncode == 0 else {}
    return done.returncode, done.stderr, entry


def main():
    options = parse_arguments()
    if not os.access(options.nagios, os.X_OK):
        print("SKIP: nagios4 is not installed (Debian: nagios4-core)")
        return SKIPPED
    work = write_configuration(options)
    for name, sim_options, state, output, performance in CASES:
        for _ in attempts():
            status, err, entry = run_case(options, work, sim_options)
            if status == SKIPPED and "namespace" in err:
                print("SKIP: no namespace for the simulator: " + err.strip())
                return SKIPPED
            got = entry.get("plugin_output", "")
            if state == "3" or not any(reason in got for reason in TIMING_REASONS):
                break
        problems = []
        if status != 0:
            with open(os.path.join(work, "nagios.out")) as log:
                problems.append("Nagios recorded no check (status %d): %s %s"
                                % (status, err.strip(), log.read()[-2000:]))
        expected = {"current_state": state, "plugin_output": output,
                    "performance_data": performance}
        for field, value in expected.items():
            if status == 0 and entry.get(field) != value:
                problems.append("%s %r, expected %r" % (field, entry.get(field), value))
        report(name, problems)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
