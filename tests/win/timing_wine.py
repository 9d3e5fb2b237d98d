#!/usr/bin/env python3
"""Answers at random times and in random pieces against climora.exe under Wine, many runs per Wine
session (repeat_runs.exe): every run prints the sensor's exact readings or a failure, never
another number (climora_test.timing).

    PYTHONPATH=tests/support timing_wine.py --sim climora-sim --climora climora.exe \\
        --wine-run tests/support/wine-run --wine-root DIR --repeat-runs repeat_runs.exe \\
        --runs 300 --back-to-back 100
"""

import sys

from climora_test import timing

if __name__ == "__main__":
    sys.exit(timing.main(wine=True))
