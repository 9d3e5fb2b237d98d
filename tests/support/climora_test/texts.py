"""The texts the tests expect of climora and of the simulated sensor.

Expected standard output is written with plain line feeds; "{banner}" stands for the banner line
and "{prog}" for the program's file name in the usage line (expected_text fills both in).
"""

import os
import re

# The usage text after the banner line, byte for byte, as the C++ tests read it too.
_SUPPORT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(_SUPPORT, "usage.txt")) as _usage:
    USAGE = _usage.read()
# The options part alone (the usage line left out).
OPTIONS = USAGE.split("\n", 1)[1]
# Banner line, empty line, usage line, options, two empty lines.
REJECTED = "{banner}\n\n" + USAGE + "\n\n"

BANNER_FORM = re.compile(
    r"climora V1\.01\.00 \(build on [A-Z][a-z]{2} [ 123]\d \d{4} \d\d:\d\d:\d\d\) .+")

# The simulator's default answers as climora prints them, and the banner line.
T = "23.45\n"
H = "41.20\n"
V = "{banner}\n"
# A line that climora prints for a reading.
READING = re.compile(r"-?\d+\.\d\d")

# climora's failure lines in verbose mode (quiet, each is "NaN").
NO_RESPONSE = "ERROR: No response.\n"
INCOMPLETE = "ERROR: Incomplete response.\n"
INVALID = "ERROR: Invalid response.\n"
READ_OR_WRITE = ("ERROR: Error: Read\n", "ERROR: Error: Write\n")
# Verbose output that ends with a failed open, read or write: a reason line follows on stderr.
PORT_FAILURE = re.compile(r"(?s).*(: Error: [^\n]*|\nERROR: Error: (Read|Write))\n")

# What a run prints where an answer came too late for the read window, or only in part.
TIMING_LINES = ("NaN", NO_RESPONSE.rstrip("\n"), INCOMPLETE.rstrip("\n"))


def open_failed(device):
    """The verbose line of a port that cannot be opened: the device text as climora shows it."""
    return "%s: Error: Open Port\n" % device


def sent(*commands):
    """A pattern of the bytes of these commands in order, as the sensor receives them; the lone
    line feed before each may have been purged."""
    return b"".join(rb"\n?" + c.encode() + rb"\n" for c in commands)


def file_name_only(path):
    return re.split(r"[\\/]", path)[-1]


def expected_text(text, banner, prog, crlf):
    """text with the banner and the program's name filled in, with CR LF line ends if asked."""
    text = text.replace("{banner}", banner).replace("{prog}", prog)
    return text.replace("\n", "\r\n") if crlf else text
