"""What the event-log tests share: their command line, the program's
symbols as nm shows them, and a run with an event log."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def arguments():
    """--bin DIR --scenarios DIR, taken out of sys.argv; the rest is left
    for unittest. A missing or unknown argument is a usage error."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the folder of the programs and the library")
    parser.add_argument("--scenarios", required=True, help="the folder of the test scenario programs")
    parser.add_argument("--source", default="", help="the source tree")
    parser.add_argument("--library", default="",
                        help="the folder of the library as the run path of the programs in --bin names it")
    parser.add_argument("--scenario-library", default="",
                        help="the same for the scenario programs")
    known, rest = parser.parse_known_args()
    if any(not word.startswith("-") and "." not in word for word in rest):
        parser.error(f"unexpected arguments: {rest}")
    sys.argv[1:] = rest
    arguments.source = known.source
    arguments.library = known.library
    arguments.scenario_library = known.scenario_library
    return os.path.abspath(known.bin), os.path.abspath(known.scenarios)


def bare(name):
    """'threadLockAB(void*)' -> 'threadLockAB'."""
    return name.split("(void", 1)[0] if name.endswith(")") else name


def program_symbols(path):
    """The program's functions and variables by (demangled) name."""
    nm = shutil.which("nm", path="/usr/bin:/bin")
    listing = subprocess.run([nm, "--defined-only", "-C", path], capture_output=True, text=True, check=True)
    symbols = {}
    for line in listing.stdout.splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3:
            symbols.setdefault(bare(fields[2]), int(fields[0], 16))
    return symbols


def run_with_log(command):
    """Runs the command with VELKTHREAD_EVENTS set: (its result, the log)."""
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "events.json")
        result = subprocess.run(command, capture_output=True, check=False,
                                env=dict(os.environ, VELKTHREAD_EVENTS=log))
        with open(log, encoding="utf-8") as text:
            return result, text.read()
