#!/usr/bin/env python3
"""climora-textfile's file served by the real Prometheus programs, on 127.0.0.1 only.

The writer runs with the real climora against the simulated sensor (in the simulator's namespace
runner, COM3 its only serial port) and writes into a directory of the test's own. Then:
  - `promtool check metrics` reads the file (Debian: prometheus);
  - prometheus-node-exporter, its textfile collector pointed at that directory, serves the
    file's samples with node_textfile_scrape_error 0;
  - a Prometheus server (temporary storage, a scrape every second) scrapes that exporter, and a
    PromQL query through its HTTP API answers the reading;
  - the writer rewrites the file 200 times while the exporter is scraped as fast as it answers:
    no scrape may fail to parse the file or miss its samples;
  - once the sensor falls silent, the exporter and the query both say climora_up 0, and the
    readings are gone from both.
A part whose program is missing is skipped, saying so.

    prometheus_test.py --sim build/tools/climora-sim --climora build/climora \
        --writer build/monitoring/climora-textfile --workdir DIR

Exit status: 0 all passed, 1 a case failed, 77 skipped (no prometheus-node-exporter, or no
namespaces here).

Index: the readings and the rewriter (READINGS, REWRITER); parse_arguments and small helpers
(free_port, http_get, wait_for, samples_of, climora_samples); Rig (the writer against the
simulated sensor); check_promtool; Exporter, expect_served; Server (Prometheus and its query);
rewrite_while_scraped; main, report.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from climora_test import checklist
from climora_test.retry import ATTEMPTS, attempts

SKIPPED = 77
REWRITES = 200
LABEL = '{port="COM3"}'
READINGS = {"climora_temperature": 23.45, "climora_humidity": 41.2, "climora_up": 1.0}

# Runs in the simulator's namespace: the writer COUNT times, one exit status a line.
REWRITER = """\
i=0
while [ $i -lt "$1" ]; do
    "$2" COM3 "$3"
    echo $?
    i=$((i + 1))
done
"""


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of climora")
    parser.add_argument("--writer", required=True, help="path of climora-textfile")
    parser.add_argument("--workdir", required=True, help="directory for the run's files")
    parser.add_argument("--exporter", default=shutil.which("prometheus-node-exporter"),
                        help="the node_exporter program (default: from PATH)")
    parser.add_argument("--prometheus", default=shutil.which("prometheus"),
                        help="the Prometheus server (default: from PATH)")
    parser.add_argument("--promtool", default=shutil.which("promtool"),
                        help="promtool (default: from PATH)")
    return parser.parse_args()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


def wait_for(what, condition, seconds):
    """Polls condition() until it gives a true value (returned) or seconds pass (None)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = condition()
        except OSError:
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


def samples_of(text):
    """The samples of an exposition text: {name with labels: value}. Comments are skipped."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def climora_samples(values):
    """The climora_ samples of the port, without the label: {name: value}."""
    return {name[:-len(LABEL)]: value for name, value in values.items()
            if name.startswith("climora_") and name.endswith(LABEL)}


class Rig:
    """The writer in the namespace, and the servers the test starts (stopped at the end)."""

    def __init__(self, options):
        self.options = options
        self.work = os.path.abspath(options.workdir)
        shutil.rmtree(self.work, ignore_errors=True)
        self.textfiles = os.path.join(self.work, "textfile")
        os.makedirs(self.textfiles)
        os.makedirs(os.path.join(self.work, "config"))
        self.env = dict(os.environ, CLIMORA=os.path.abspath(options.climora),
                        HOME=os.path.join(self.work, "config"),
                        XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        self.servers = []

    def in_namespace(self, sim_options, command, timeout=120):
        done = subprocess.run([self.options.sim] + list(sim_options) + ["--com", "3", "--"]
                              + command, capture_output=True, text=True, env=self.env,
                              timeout=timeout)
        if done.returncode == SKIPPED and "namespace" in done.stderr:
            print("SKIP: no namespace for the simulator: " + done.stderr.strip())
            raise SystemExit(SKIPPED)
        return done

    def write(self, sim_options=()):
        """One run of the writer: its exit status; a reading that missed its timing is
        repeated."""
        for _ in attempts():
            status = self.in_namespace(sim_options, [self.options.writer, "COM3",
                                                     self.textfiles]).returncode
            if status != 1 or sim_options:
                break
        return status

    def path(self):
        return os.path.join(self.textfiles, "climora_COM3.prom")

    def start(self, name, argv):
        log = open(os.path.join(self.work, name + ".log"), "w")
        self.servers.append((subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                              cwd=self.work), log))

    def stop(self):
        for server, log in self.servers:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            log.close()


def check_promtool(rig, problems):
    if not rig.options.promtool:
        print("SKIP: promtool check metrics: promtool is not installed (Debian: prometheus)")
        return
    with open(rig.path()) as text:
        done = subprocess.run([rig.options.promtool, "check", "metrics"], stdin=text,
                              capture_output=True, text=True)
    print("promtool check metrics: status %d, %r" % (done.returncode,
                                                     (done.stdout + done.stderr).strip()))
    if done.returncode != 0 or done.stdout.strip() or done.stderr.strip():
        problems.append("promtool check metrics: status %d: %s%s"
                        % (done.returncode, done.stdout, done.stderr))


class Exporter:
    def __init__(self, rig):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/metrics" % self.port
        rig.start("node-exporter", [rig.options.exporter,
                                    "--web.listen-address=127.0.0.1:%d" % self.port,
                                    "--collector.disable-defaults", "--collector.textfile",
                                    "--collector.textfile.directory=" + rig.textfiles])

    def scrape(self):
        return samples_of(http_get(self.url))


def expect_served(exporter, wanted, what, problems):
    """Waits (10 s at most) until the exporter serves the climora samples wanted (a last
    success time is compared by presence only), with node_textfile_scrape_error 0."""
    def served():
        values = exporter.scrape()
        mine = climora_samples(values)
        stamp = mine.pop("climora_last_success_timestamp_seconds", None)
        matches = mine == wanted and values.get("node_textfile_scrape_error") == 0
        return (values, stamp) if matches else None

    got = wait_for(what, served, 10)
    if got is None:
        try:
            values = exporter.scrape()
            shown = dict(climora_samples(values),
                         node_textfile_scrape_error=values.get("node_textfile_scrape_error"))
        except OSError as error:
            shown = str(error)
        problems.append("%s: the exporter serves %r, expected %r and scrape error 0"
                        % (what, shown, wanted))
        return None
    values, stamp = got
    print("%s: node_exporter serves %s, node_textfile_scrape_error %g" % (
        what, ", ".join("%s %s" % (name, repr(value).replace(".0", "") if value % 1 == 0
                                   else repr(value))
                        for name, value in sorted(climora_samples(values).items())),
        values["node_textfile_scrape_error"]))
    return stamp


class Server:
    """A Prometheus server scraping the exporter every second, its storage in the work
    directory."""

    def __init__(self, rig, exporter):
        self.port = free_port()
        config = os.path.join(rig.work, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      "scrape_configs:\n  - job_name: climora\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:%d']\n" % exporter.port)
        rig.start("prometheus", [rig.options.prometheus, "--config.file=" + config,
                                 "--web.listen-address=127.0.0.1:%d" % self.port,
                                 "--storage.tsdb.path=" + os.path.join(rig.work, "tsdb")])

    def query(self, expression):
        """The answer of /api/v1/query: [(labels, value text)]."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expression}))
        answer = json.loads(http_get(url))
        if answer.get("status") != "success":
            return []
        return [(item["metric"], item["value"][1]) for item in answer["data"]["result"]]

    def expect(self, expression, value, problems, seconds=60):
        """Waits until the query answers one sample of that value (None: no sample)."""
        def answered():
            got = self.query(expression)
            values = [v for _, v in got]
            return got or True if values == ([] if value is None else [value]) else None

        got = wait_for(expression, answered, seconds)
        if got is None:
            problems.append("query %s: %r, expected %r" % (expression, self.query(expression),
                                                           value))
        else:
            print("Prometheus: query %s answers %s" % (expression, "nothing" if got is True
                                                       else json.dumps(got)))


def rewrite_while_scraped(rig, exporter, problems):
    """REWRITES runs of the writer in one namespace while a thread scrapes the exporter."""
    scrapes = []
    errors = []
    done = threading.Event()

    def scraper():
        while not done.is_set():
            try:
                values = exporter.scrape()
            except OSError as error:
                errors.append(str(error))
                continue
            finally:
                time.sleep(0.005)  # leaves the CPU to the writer now and then
            mine = climora_samples(values)
            mine.pop("climora_last_success_timestamp_seconds", None)
            scrapes.append(values.get("node_textfile_scrape_error"))
            if values.get("node_textfile_scrape_error") != 0 or mine.get("climora_up") is None:
                errors.append("scrape error %r, samples %r"
                              % (values.get("node_textfile_scrape_error"), mine))
            elif mine.get("climora_up") == 1 and mine != READINGS:
                errors.append("samples %r" % mine)

    script = os.path.join(rig.work, "rewrite.sh")
    with open(script, "w") as out:
        out.write(REWRITER)
    thread = threading.Thread(target=scraper)
    thread.start()
    try:
        run = rig.in_namespace([], ["sh", script, str(REWRITES), rig.options.writer,
                                    rig.textfiles], timeout=600)
    finally:
        done.set()
        thread.join()
    statuses = run.stdout.split()
    written = sum(status in ("0", "1") for status in statuses)
    print("rewrites: %d runs (%d with readings), %d scrapes during them, %d bad"
          % (len(statuses), statuses.count("0"), len(scrapes), len(errors)))
    if written != REWRITES:
        problems.append("the writer rewrote the file %d times of %d: %s %s"
                        % (written, REWRITES, run.stdout[-300:], run.stderr[-300:]))
    if len(scrapes) < 20:
        problems.append("only %d scrapes during the rewrites" % len(scrapes))
    for error in errors[:5]:
        problems.append("a scrape during the rewrites: " + error)
    left = [name for name in os.listdir(rig.textfiles) if name != "climora_COM3.prom"]
    if left:
        problems.append("files left beside the file: %r" % left)


def main():
    options = parse_arguments()
    if not options.exporter and not options.promtool:
        print("SKIP: neither prometheus-node-exporter nor promtool is installed "
              "(Debian: prometheus-node-exporter, prometheus)")
        return SKIPPED
    rig = Rig(options)
    groups = []
    try:
        problems = []
        if rig.write() != 0:
            problems.append("the writer got no reading in %d attempts" % ATTEMPTS)
        else:
            check_promtool(rig, problems)
        groups.append(("the file, promtool", problems))
        if not options.exporter:
            print("SKIP: the exporter, the server and the rewrites: prometheus-node-exporter is "
                  "not installed (Debian: prometheus-node-exporter)")
            return report(groups)

        problems = []
        exporter = Exporter(rig)
        expect_served(exporter, READINGS, "reading", problems)
        groups.append(("node_exporter serves the file", problems))

        server = None
        if not options.prometheus:
            print("SKIP: the Prometheus server's query: prometheus is not installed "
                  "(Debian: prometheus)")
        else:
            problems = []
            server = Server(rig, exporter)
            server.expect('climora_temperature{port="COM3"}', "23.45", problems)
            server.expect('climora_humidity{port="COM3"}', "41.2", problems, 10)
            groups.append(("Prometheus query", problems))

        problems = []
        rewrite_while_scraped(rig, exporter, problems)
        groups.append(("rewrites while scraped", problems))

        problems = []
        status = rig.write(["--silent", "all"])
        if status != 1:
            problems.append("silent sensor: the writer's status %d, expected 1" % status)
        stamp = expect_served(exporter, {"climora_up": 0.0}, "silent sensor", problems)
        if stamp is None:
            problems.append("silent sensor: no time of the last success kept")
        if server:
            server.expect('climora_up{port="COM3"}', "0", problems, 30)
            server.expect('climora_temperature{port="COM3"}', None, problems, 30)
        groups.append(("silent sensor", problems))
    finally:
        rig.stop()
    return report(groups)


def report(groups):
    for name, problems in groups:
        checklist.report(name, problems)
    return checklist.verdict()

if __name__ == "__main__":
    sys.exit(main())
