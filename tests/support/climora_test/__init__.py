"""What the Python test suites share; found through PYTHONPATH=tests/support, which CTest sets for
each test (and the rig for its guest):

    texts      the expected texts: the usage text (tests/support/usage.txt), the banner's form,
               the simulator's default values, the failure lines, the bytes of the commands
    simulator  a command run through climora-sim's namespace runner, with port links of the
               run's own
    retry      the repeat of a run that missed its timing (a late or cut answer)
    e2e_cases  the end-to-end case table, and e2e the driver that runs and judges it
    timing     runs against answers at random times and in pieces
    checklist  the ok/FAIL reporter and the verdict that is the exit status
"""
