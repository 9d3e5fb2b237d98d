#!/usr/bin/env python3
"""End-to-end tests of the climora binary against the simulated sensor.

Each case of the table (tests/support/climora_test/e2e_cases.py) runs climora through the
simulator's namespace runner, in which the simulated sensor is the only serial port, and checks
standard output, standard error, the exit status, every byte the sensor received and, where a
case asks, the line settings the sensor saw (the driver: climora_test.e2e).

    PYTHONPATH=tests/support e2e.py --sim build/tools/climora-sim --climora build/climora
    PYTHONPATH=tests/support e2e.py --sim ... --climora build/climora --group failure -k held -v

Exit status: 0 all passed, 1 a case failed, 77 namespaces are not permitted here (skipped).
"""

import sys

from climora_test import e2e
from climora_test.e2e_cases import CASES

if __name__ == "__main__":
    sys.exit(e2e.main(CASES, __doc__.splitlines()[0]))
