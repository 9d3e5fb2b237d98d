"""How the test scripts report: a line per check (check) or per case with its problems (report),
and a verdict at the end that is the exit status."""

failures = []


def check(what, condition, detail=""):
    """Reports one check (the detail only when it failed); returns whether it held."""
    print("[%s] %s%s" % ("  OK  " if condition else "FAILED", what,
                         "" if condition or not detail else "\n" + detail), flush=True)
    if not condition:
        failures.append(what)
    return condition


def report(name, problems):
    """Reports a case by the problems found (none: it passed), each on a line of its own;
    returns whether it passed."""
    return check(name, not problems, "\n".join("    " + problem for problem in problems))


def verdict():
    """0 when every check held, else 1, said with the checks that failed."""
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("all passed")
    return 0
