#!/usr/bin/env python3
"""None of the program's own object files refers to an allocation function.

    objects.py --nm NM OBJECT...

Exit status: 0 passed, 1 failed (or no object given).
"""

import argparse
import os
import re
import subprocess
import sys


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("objects", nargs="*", help="object files")
    return parser.parse_args()


ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|reallocarray|free|aligned_alloc|"
                        r"posix_memalign|memalign|valloc|pvalloc|strdup|strndup|asprintf|"
                        r"vasprintf|getline|getdelim|open_memstream|__cxa_allocate_exception|"
                        r"_Zn[wa].*|_Zd[la].*)$")


def main():
    options = parse_arguments()
    failures = 0
    for path in options.objects:
        listing = subprocess.run([options.nm, "--undefined-only", "--format=posix", path],
                                 capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[0] for line in listing.splitlines() if line.strip()]
        bad = [symbol for symbol in symbols if ALLOCATORS.match(symbol)]
        name = os.path.basename(path)
        if bad:
            failures += 1
            print("FAIL %s refers to %s" % (name, ", ".join(bad)))
        else:
            print("ok   %s: no allocation function among its %d external references"
                  % (name, len(symbols)))
    return 1 if failures or not options.objects else 0


if __name__ == "__main__":
    sys.exit(main())
