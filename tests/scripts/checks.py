"""The failure list of a scripted test's Python part, beside checks.sh's.

    from checks import check, failures

check(ok, what) notes `what` as a failure (and says it on standard error)
when `ok` is false; the test ends by exiting non-zero when `failures` holds
anything.
"""
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
