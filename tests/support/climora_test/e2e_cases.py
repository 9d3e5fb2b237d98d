"""The end-to-end cases: climora's command line, the simulated sensor's behaviour and what must
come out of it. The driver (climora_test.e2e) runs each case in the simulator's namespace runner,
where the simulated sensor is the only serial port; the Windows build's suite (tests/win) and the
rig's guest (tests/rig) run them too, with what differs there stated in their own files.

Expected standard output is written with plain line feeds; "{banner}" stands for the banner line
and "{prog}" for the program's name in the usage text (climora_test.texts). A tuple of outputs
accepts any one of them.

Verbose, a failed open, read or write is followed by one line on standard error, "climora: " and
why (the driver checks that much for every case); "err" gives the whole line's regex where a
case tells a reason apart. The system's words are the C library's: glibc and musl word some
errors differently, and the regexes accept both.

Index: Case, CASES; the system's words and climora's hints (WORDS, HINT_*, reason, link_route);
add; then the cases group by group: rejected/ (command lines), reading/ (port names, answers),
failure/ (ports missing, held or refused, no or late answers, invalid or incomplete answers,
hang-ups, standard output closed), line/ (the line settings the sensor sees), link/ (port
links).
"""

import re
from dataclasses import dataclass, field
from typing import Optional, Tuple, Union

from climora_test.texts import H, READ_OR_WRITE, REJECTED, T, V, sent


@dataclass
class Case:
    name: str
    group: str
    args: list
    out: Union[str, Tuple[str, ...]]
    status: int
    com: Optional[int] = 3  # the simulated port is COMn; None binds no port at all
    sim: list = field(default_factory=list)  # options of the simulator
    # The C library's option parser writes one diagnostic line to stderr, in its own words
    # (they differ between glibc, musl and MinGW); False: stderr stays empty.
    diag: bool = False
    log: Optional[bytes] = b""  # regex of all bytes the sensor received; None: not checked
    settings: Optional[dict] = None  # line settings the sensor must see
    tags: tuple = ()  # "flock": needs the port lock of the POSIX build; "argv0": a renamed binary
    links: Optional[dict] = None  # port links of the user: name (com5) -> target
    user_dir: str = "xdg"  # where they are: under XDG_CONFIG_HOME, or "home": ~/.config
    closed_stdout: bool = False  # standard output is a pipe whose reader has gone
    err: Optional[str] = None  # regex of the verbose reason line on stderr (natively)


CASES = []

# The system's words for an errno, as glibc or musl word them.
WORDS = {
    "ENOENT": "No such file or directory",
    "EACCES": "Permission denied",
    "EBUSY": "(Device or resource busy|Resource busy)",
    "EIO": "(Input/output error|I/O error)",
    "ENOTTY": "(Inappropriate ioctl for device|Not a tty)",
}
# Hints, as climora gives them.
HINT_NODE = r"no such serial port; a USB adapter needs a port link comN \(see climora\(1\)\)"
HINT_HELD = (r"another program holds the port \(ModemManager probes a new ttyACM device for some "
             r"seconds\): close it, or wait")
HINT_DIALOUT = (r'your user needs the group dialout: sudo adduser "\$USER" dialout, then log in '
                r"again")
HINT_GONE = r"the device went away \(unplugged, switched off, or the line hung up\)"
HINT_NOWHERE = (r"the link leads nowhere: the adapter is unplugged or was renamed; look in "
                r"/dev/serial/by-id")
HINT_NO_PORT = (r"the link leads to no serial port: point it at the adapter \(look in "
                r"/dev/serial/by-id\)")


def reason(port, route, errno_name, hint):
    """The regex of the reason line: the port name, where it led (a regex), the words, the hint."""
    return "climora: %s: %s: %s; %s" % (port, route, WORDS[errno_name], hint)


def link_route(name, target):
    """A port link of the run's own user directory and what it holds."""
    return r"/\S+/climora/ports/%s -> %s" % (name, re.escape(target))


def add(*args, **kwargs):
    CASES.append(Case(*args, **kwargs))


# --- Rejected command lines: banner and usage, status 1, nothing sent. -----------------------
for name, args, diag in [
    ("no-arguments", [], False),
    ("help", ["--help"], False),
    ("help-before-device", ["--help", "-d", "COM3"], False),
    ("help-after-device", ["-d", "COM3", "--help"], False),
    ("help-abbreviated", ["--he", "-d", "COM3"], False),
    ("h-is-humidity-not-help", ["-h"], False),
    ("verbose-without-device", ["-v"], False),
    ("verbose-help", ["-v", "--help", "-d", "COM3"], False),
    ("temperature-long-option", ["-d", "COM3", "--temperature"], True),
    ("humidity-long-option", ["-d", "COM3", "--humidity"], True),
    ("all-long-option", ["-v", "-d", "COM3", "--all"], True),
    ("device-missing-argument", ["-d"], True),
    ("long-device-missing-argument", ["-v", "--device"], True),
    ("verbose-with-argument", ["--verbose=1", "-d", "COM3"], True),
    ("help-with-argument", ["--help=1", "-d", "COM3"], True),
    ("unknown-option-after-device", ["-d", "COM3", "-x"], True),
    ("question-mark-option", ["-d", "COM3", "-?"], True),
    ("lone-device-word", ["COM3"], False),
    ("device-after-double-dash", ["--", "-d", "COM3"], False),
]:
    add("rejected/" + name, "cmdline", args, REJECTED, 1, diag=diag)

# The usage line names the program's own file name, whatever its path.
add("rejected/usage-names-renamed-binary", "cmdline", ["-h"],
    REJECTED.replace("{prog}", "meter"), 1, tags=("argv0",))

# --- Readings: exact output, status 0, the commands in order. ---------------------------------
for name, args, out, commands in [
    ("temperature-default", ["-d", "COM3"], T, ["GT"]),
    ("temperature-verbose", ["-v", "-d", "COM3"], V + T, ["GT"]),
    ("temperature-t", ["-t", "-d", "COM3"], T, ["GT"]),
    ("humidity", ["-d", "COM3", "-h"], H, ["GH"]),
    ("humidity-verbose", ["-v", "-h", "-d", "COM3"], V + H, ["GH"]),
    ("both", ["-d", "COM3", "-a"], T + H, ["GT", "GH"]),
    ("both-verbose", ["-v", "-a", "-d", "COM3"], V + T + H, ["GT", "GH"]),
    ("both-verbose-last", ["-a", "-d", "COM3", "-v"], V + T + H, ["GT", "GH"]),
    ("grouped-options", ["-vadCOM3"], V + T + H, ["GT", "GH"]),
    ("grouped-device-next-word", ["-hd", "COM3"], H, ["GH"]),
    ("abbreviated-long-options", ["--verb", "--dev=COM3", "-h"], V + H, ["GH"]),
    ("long-device-next-word", ["--device", "COM3", "-t"], T, ["GT"]),
    ("verbose-twice", ["-v", "-v", "-d", "COM3"], V + T, ["GT"]),
    ("last-of-t-h-a-decides-h", ["-t", "-h", "-d", "COM3"], H, ["GH"]),
    ("last-of-t-h-a-decides-t", ["-h", "-t", "-d", "COM3"], T, ["GT"]),
    ("last-of-t-h-a-decides-ah", ["-a", "-h", "-d", "COM3"], H, ["GH"]),
    ("last-of-t-h-a-decides-ha", ["-h", "-a", "-d", "COM3"], T + H, ["GT", "GH"]),
    ("last-device-decides", ["-d", "COM4", "-d", "COM3"], T, ["GT"]),
    ("options-after-other-words", ["extra", "-d", "COM3", "more", "-a"], T + H, ["GT", "GH"]),
    ("device-lower-case", ["-d", "com3"], T, ["GT"]),
    ("device-mixed-case-suffix", ["-v", "-d", "myCom3port"], V + T, ["GT"]),
    ("first-com-wins", ["-d", "COM3COM4"], T, ["GT"]),
]:
    add("reading/" + name, "reading", args, out, 0, log=sent(*commands))

# Port names other than COM3: leading zero, blank, two digits, the \\.\ form, the limits.
for device, com in [
    ("COM05", 5),
    ("COM 7", 7),
    ("COM12", 12),
    ("\\\\.\\COM15", 15),
    ("com99", 99),
]:
    add("reading/port-" + device.replace("\\", "_").replace(" ", "_"), "reading",
        ["-d", device], T, 0, com=com, log=sent("GT"))

# Only the first 63 characters of the device text count: 63 reach COM4, 64 cut "COM4" to "COM"
# (port number 0, so COM1, which is absent here) and the failure line shows the cut text.
add("reading/device-63-characters", "reading", ["-d", "a" * 59 + "com4"], T, 0, com=4,
    log=sent("GT"))
add("failure/device-64-characters-cut", "failure", ["-v", "-d", "a" * 60 + "com4"],
    V + "A" * 60 + "COM: Error: Open Port\n", 1, com=4)
add("failure/device-70-characters-line", "failure", ["-v", "-d", "com9" + "x" * 66],
    V + "COM9" + "X" * 59 + ": Error: Open Port\n", 1)
# Control bytes of the device text are shown escaped in the failure line, never sent to the
# terminal as they are.
add("failure/device-escape-sequence-shown-escaped", "failure", ["-v", "-d", "\x1b[31mCOM9\x07"],
    V + "\\x1b[31MCOM9\\x07: Error: Open Port\n", 1)

# Answers: a reading is the number that a whole line of the answer begins with.
for name, reply, out in [
    ("cr-lf", r"23.45\r\n", "23.45\n"),
    ("lf-only", r"23.45\n", "23.45\n"),
    ("cr-only", r"23.45\r", "23.45\n"),  # its LF may still be on the way
    ("single-precision", r"33.335\r\n", "33.33\n"),  # 33.34 in double precision
    ("negative-with-unit", r"  -5.5 C\r\n", "-5.50\n"),
    ("unit-after-blank", r"41.2 %RH\r\n", "41.20\n"),
    ("leading-sign", r"+7\n", "7.00\n"),
    ("only-integer-part", r"23.\r\n", "23.00\n"),
    ("no-integer-part", r".5\r\n", "0.50\n"),
    ("exponent", r"1e3\r\n", "1000.00\n"),
    ("largest-finite", r"3.4e38\r\n", "339999995214436424907732413799364296704.00\n"),
    # 127 bytes read: 121 blanks, "42.5" and CR LF; what follows is never looked at.
    ("line-end-is-byte-127", r"\{121* }42.5\r\n\{71*1}\r\n", "42.50\n"),
]:
    add("reading/answer-" + name, "reading", ["-d", "COM3"], out, 0,
        sim=["--gt-reply", reply], log=sent("GT"))

add("reading/humidity-answer", "reading", ["-h", "-d", "COM3"], "99.99\n", 0,
    sim=["--humidity", "99.99"], log=sent("GH"))
# The 873 bytes left of a 1000-byte answer (a whole line, then zeros) are purged before the
# humidity command. (The kernel
# passes larger writes to a pty in pieces, which could still arrive after the purge.)
add("reading/rest-of-long-answer-purged", "reading", ["-a", "-d", "COM3"], T + H, 0,
    sim=["--gt-reply", r"23.45\r\n\{991*0}\r\n"], log=sent("GT", "GH"))
# One read only: the part that has arrived ("23." of "23.45\r\n") is no reading, and the
# humidity is not asked for.
add("failure/answer-in-pieces", "failure", ["-a", "-d", "COM3"], "NaN\n", 1,
    sim=["--pieces", "3", "--gap", "400"], log=sent("GT"))
add("failure/answer-in-pieces-verbose", "failure", ["-v", "-a", "-d", "COM3"],
    V + "ERROR: Incomplete response.\n", 1, sim=["--pieces", "3", "--gap", "400"],
    log=sent("GT"))

# --- Failures. ---------------------------------------------------------------------------------
NO_NODE = {n: reason("COM%d" % n, "/dev/ttyS%d" % (n - 1), "ENOENT", HINT_NODE) for n in (1, 3, 4)}
GONE = reason("COM3", "/dev/ttyS2", "EIO", HINT_GONE)

for name, args, com, sim, quiet, verbose, log, tags, err in [
    # The port cannot be opened: nothing reaches the sensor.
    ("no-such-port", ["-d", "COM3"], None, [], "NaN\n", "COM3: Error: Open Port\n", b"", (),
     NO_NODE[3]),
    ("other-port-number", ["-a", "-d", "com4"], 3, [], "NaN\n", "COM4: Error: Open Port\n",
     b"", (), NO_NODE[4]),
    # A path is no port name: it means COM1, absent here.
    ("device-path", ["-d", "/dev/ttyS2"], 3, [], "NaN\n", "/DEV/TTYS2: Error: Open Port\n",
     b"", (), NO_NODE[1]),
    ("empty-device", ["-d", ""], 3, [], "NaN\n", ": Error: Open Port\n", b"", (), NO_NODE[1]),
    ("port-held", ["-d", "COM3"], 3, ["--hold"], "NaN\n", "COM3: Error: Open Port\n", b"",
     ("flock",), reason("COM3", "/dev/ttyS2", "EBUSY", HINT_HELD)),
    # The node is there, but the user who runs climora may not open it (not root, no capability).
    ("node-without-permission", ["-d", "COM3"], 3, [], "NaN\n", "COM3: Error: Open Port\n",
     b"", ("unprivileged",), reason("COM3", "/dev/ttyS2", "EACCES", HINT_DIALOUT)),
    # No answer, or a late one; the humidity is never asked after a failed temperature.
    ("no-answer", ["-d", "COM3"], 3, ["--silent", "all"], "NaN\n", "ERROR: No response.\n",
     sent("GT"), (), None),
    ("no-answer-both", ["-a", "-d", "COM3"], 3, ["--silent", "GT"], "NaN\n",
     "ERROR: No response.\n", sent("GT"), (), None),
    ("late-answer", ["-a", "-d", "COM3"], 3, ["--delay", "500"], "NaN\n",
     "ERROR: No response.\n", sent("GT"), (), None),
    ("no-humidity-answer", ["-a", "-d", "COM3"], 3, ["--silent", "GH"], T + "NaN\n",
     T + "ERROR: No response.\n", sent("GT", "GH"), (), None),
    ("no-humidity-answer-h", ["-h", "-d", "COM3"], 3, ["--silent", "GH"], "NaN\n",
     "ERROR: No response.\n", sent("GH"), (), None),
    # Answers that hold no usable number are failures, not 0.00 or inf.
    ("invalid-humidity", ["-a", "-d", "COM3"], 3, ["--gh-reply", r"ERR\r\n"], T + "NaN\n",
     T + "ERROR: Invalid response.\n", sent("GT", "GH"), (), None),
    ("invalid-temperature-both", ["-a", "-d", "COM3"], 3, ["--gt-reply", r"ERR\r\n"], "NaN\n",
     "ERROR: Invalid response.\n", sent("GT"), (), None),
    # The sensor hangs up: the failure is a read or a write failure, never a reading or "no
    # response"; verbose, the device went away.
    ("hangup-before-command", ["-a", "-d", "COM3"], 3, ["--hangup-after", "0"], "NaN\n",
     READ_OR_WRITE, rb"(\n|\n?GT\n)", (), GONE),
    ("hangup-between-commands", ["-a", "-d", "COM3"], 3, ["--hangup-after", "1"],
     T + "NaN\n", tuple(T + line for line in READ_OR_WRITE), rb"\n?GT\n(\n|\n?GH\n)", (), GONE),
    # It hangs up on receiving the command, while climora waits for the answer.
    ("hangup-during-read", ["-a", "-d", "COM3"], 3, ["--cut-answer", "0"], "NaN\n",
     "ERROR: Error: Read\n", sent("GT"), (), GONE),
]:
    add("failure/" + name, "failure", args, quiet, 1, com=com, sim=sim, log=log, tags=tags)
    verbose_out = tuple(V + v for v in verbose) if isinstance(verbose, tuple) else V + verbose
    add("failure/" + name + "-verbose", "failure", ["-v"] + args, verbose_out, 1, com=com,
        sim=sim, log=log, tags=tags, err=err)

for name, reply, line in [
    ("invalid-not-a-number", r"ERR\r\n", "Invalid"),
    ("invalid-nul-first", r"\023.45\r\n", "Invalid"),
    ("invalid-nul-inside", r"23\045\r\n", "Invalid"),
    ("invalid-decimal-comma", r"23,45\r\n", "Invalid"),
    ("invalid-second-point", r"23.45.6\r\n", "Invalid"),
    ("invalid-too-large-for-single-precision", r"1e39\r\n", "Invalid"),
    ("invalid-nan", r"nan\r\n", "Invalid"),
    ("invalid-infinity", r"-inf\r\n", "Invalid"),
    ("incomplete-lone-line-end", r"\r\n", "Incomplete"),
    ("incomplete-no-line-end", r"23.45", "Incomplete"),
    ("incomplete-first-digit", r"2", "Incomplete"),
    # 127 bytes read, none of them a line end: "21.5" and junk.
    ("incomplete-127-bytes", r"21.5\{150*x}\r\n", "Incomplete"),
]:
    add("failure/" + name, "failure", ["-v", "-d", "COM3"],
        V + "ERROR: " + line + " response.\n", 1, sim=["--gt-reply", reply], log=sent("GT"))
add("failure/incomplete-humidity", "failure", ["-a", "-d", "COM3"], T + "NaN\n", 1,
    sim=["--gh-reply", r"41.2"], log=sent("GT", "GH"))

# Standard output is a pipe nobody reads: the reading cannot be written, which is no success,
# and the humidity is not asked for.
for name, args in [("quiet", ["-a", "-d", "COM3"]), ("verbose", ["-v", "-a", "-d", "COM3"])]:
    add("failure/standard-output-closed-" + name, "failure", args, "", 1, log=sent("GT"),
        closed_stdout=True)

# --- Line settings the sensor sees, starting from a cooked line the program must undo. -------
add("line/settings", "line", ["-d", "COM3"], T, 0, sim=["--cooked-start"], log=sent("GT"),
    settings={
        "speed": "115200", "ispeed": "115200", "data_bits": "8", "parity": "none",
        "stop_bits": "1", "crtscts": "off", "ixon": "off", "ixoff": "off", "ixany": "off",
        "raw": "yes", "icanon": "off", "echo": "off", "isig": "off", "opost": "off",
        "icrnl": "off", "inlcr": "off", "igncr": "off", "istrip": "off", "clocal": "on",
        "cread": "on",
    })

# --- Port links (Linux): the user's link comN leads to the device, before /dev/ttyS(N-1). -----
# The simulated port is /dev/ttyS2 (COM3); a link com5 is the only way to it as COM5.
LINK_TO_SENSOR = {"com5": "/dev/ttyS2"}
add("link/user-link", "link", ["-v", "-a", "-d", "COM5"], V + T + H, 0, links=LINK_TO_SENSOR,
    log=sent("GT", "GH"))
add("link/user-link-path-form", "link", ["-d", "\\\\.\\COM5"], T, 0, links=LINK_TO_SENSOR,
    log=sent("GT"))
add("link/user-link-under-home", "link", ["-d", "COM5"], T, 0, links=LINK_TO_SENSOR,
    user_dir="home", log=sent("GT"))
# A device text without a usable COMn means COM1: its link, where there is one.
add("link/device-path-selects-com1-link", "link", ["-d", "/dev/ttyUSB0"], T, 0,
    links={"com1": "/dev/ttyS2"}, log=sent("GT"))
# Only lower-case entries count.
add("link/upper-case-entry-is-no-link", "link", ["-v", "-d", "COM5"],
    V + "COM5: Error: Open Port\n", 1, links={"COM5": "/dev/ttyS2"},
    err=reason("COM5", "/dev/ttyS4", "ENOENT", HINT_NODE))
# A link that leads nowhere, or to what is no terminal, fails the open; the sensor at
# /dev/ttyS2, COM3's node, receives nothing.
for name, target, errno_name, hint in [
    ("nowhere", "/dev/ttyUSB0", "ENOENT", HINT_NOWHERE),
    ("to-a-device-that-is-no-terminal", "/dev/null", "ENOTTY", HINT_NO_PORT),
    ("to-a-regular-file", "/proc/version", "ENOTTY", HINT_NO_PORT),
]:
    add("link/" + name, "link", ["-v", "-a", "-d", "COM3"], V + "COM3: Error: Open Port\n", 1,
        links={"com3": target}, err=reason("COM3", link_route("com3", target), errno_name, hint))
    add("link/" + name + "-quiet", "link", ["-a", "-d", "COM3"], "NaN\n", 1,
        links={"com3": target})
