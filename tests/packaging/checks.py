"""What the packaging checks share: a failed check is collected, not raised, so that one run names every
fault of a package at once; the script's exit code comes from `failures` at the end."""
import subprocess
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def check_equal(what, got, want):
    """A comparison shown whether it holds or not, so that the output reads as the table of what was found."""
    ok = got == want
    print("%s %s: %r%s" % ("ok  " if ok else "FAIL", what, got, "" if ok else ", expected %r" % (want,)))
    if not ok:
        failures.append(what)


def output(*command, **kwargs):
    """A command's standard output; a command that fails stops the check with its error."""
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout
