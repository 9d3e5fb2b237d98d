"""A command run through climora-sim's namespace runner, where the simulated sensor is the only
serial port, with HOME, XDG_CONFIG_HOME and port links of the run's own."""

import argparse
import os
import shutil
import subprocess

# The status of a test, and of the simulator, where no namespace may be made here.
SKIPPED = 77


def parse_arguments(doc, extra=None):
    """The options of a script that runs climora through the simulator (--sim, --climora,
    --workdir, made absolute and created), with what extra(parser) adds; doc: the script's
    docstring, whose first line describes it."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of climora-sim")
    parser.add_argument("--climora", required=True, help="path of the climora binary")
    parser.add_argument("--workdir", default=".", help="directory for logs")
    if extra:
        extra(parser)
    options = parser.parse_args()
    options.workdir = os.path.abspath(options.workdir)
    os.makedirs(options.workdir, exist_ok=True)
    options.climora = os.path.abspath(options.climora)
    return options


class Simulator:
    """climora-sim at path; realtime: give it real-time priority (as root only); timeout: seconds
    per run."""

    def __init__(self, path, realtime=True, timeout=60):
        self.path = path
        self.realtime = realtime and os.geteuid() == 0
        self.timeout = timeout

    def run(self, command, sim_options, com, workdir, links=None, user_dir="xdg",
            closed_stdout=False):
        """Runs the command in the runner with the simulated port as COMn (com None: no port),
        the port links given (see user_environment) and, with closed_stdout, standard output a
        pipe whose reading end is closed (stdout then reads as empty); returns (status, stdout,
        stderr, log, settings): log the bytes the sensor received (None: the simulator did not
        start), settings the line settings it saw."""
        log = os.path.join(workdir, "received.log")
        settings = os.path.join(workdir, "settings.txt")
        port = ["--com", str(com)] if com is not None else ["--no-port"]
        realtime = ["--realtime"] if self.realtime else []
        argv = ([self.path] + realtime + list(sim_options) + ["--log", log, "--settings", settings]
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
                                      stderr=subprocess.PIPE, timeout=self.timeout, env=env)
            finally:
                os.close(writer)
            done.stdout = b""
        else:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=self.timeout, env=env)
        log_bytes = None
        if os.path.exists(log):
            with open(log, "rb") as received:
                log_bytes = received.read()
        seen = {}
        if os.path.exists(settings):
            with open(settings) as lines:
                seen = dict(line.rstrip("\n").split("=", 1) for line in lines if "=" in line)
        return done.returncode, done.stdout, done.stderr, log_bytes, seen

    def banner(self, climora, workdir):
        """The banner line of this build (with its line end as printed), from a run without
        arguments in the runner; exits with SKIPPED where no namespace may be made."""
        status, out, err, _, _ = self.run(climora, [], None, workdir)
        if status == SKIPPED:
            print("skipped: %s" % err.decode("latin-1").strip())
            raise SystemExit(SKIPPED)
        return out.decode("latin-1").split("\n", 1)[0] + "\n"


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
