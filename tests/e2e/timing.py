#!/usr/bin/env python3
"""Answers at random times and in random pieces against the native climora: every run prints the
sensor's exact readings or a failure, never another number (climora_test.timing).

    PYTHONPATH=tests/support timing.py --sim climora-sim --climora climora --runs 1000 \\
        --back-to-back 200
"""

import sys

from climora_test import timing

if __name__ == "__main__":
    sys.exit(timing.main())
