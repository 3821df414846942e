"""What the event-log tests share: their command line, the program's
symbols as nm shows them, a run with an event log, a reader of logs that
follows the format (lib/events/event_log.h, lib/events/log_file.h), and
running the tests so that CTest sees a skip as one."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# The tools' package, from the source tree (never from the working directory).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "python"))
from velkthread_tools.names import bare_function_name  # noqa: E402

# Exit status that CTest counts as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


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
    parser.add_argument("--clients", default="",
                        help="the folder where the npm packages of the Trace Event clients are installed")
    parser.add_argument("--cmake", default="", help="the cmake of the build, which installs it")
    parser.add_argument("--gdb", default="", help="gdb, or nothing where it is not installed")
    known, rest = parser.parse_known_args()
    if any(not word.startswith("-") and "." not in word for word in rest):
        parser.error(f"unexpected arguments: {rest}")
    sys.argv[1:] = rest
    arguments.source = known.source
    arguments.library = known.library
    arguments.scenario_library = known.scenario_library
    arguments.clients = known.clients
    arguments.cmake = known.cmake
    arguments.gdb = known.gdb
    return os.path.abspath(known.bin), os.path.abspath(known.scenarios)


def program_symbols(path):
    """The program's functions and variables by (demangled) name."""
    nm = shutil.which("nm", path="/usr/bin:/bin")
    listing = subprocess.run([nm, "--defined-only", "-C", path], capture_output=True, text=True, check=True)
    symbols = {}
    for line in listing.stdout.splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3:
            symbols.setdefault(bare_function_name(fields[2]), int(fields[0], 16))
    return symbols


def run_with_log(command, environment=None):
    """Runs the command with VELKTHREAD_EVENTS set: (its result, the log's
    bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "events.json")
        result = subprocess.run(command, capture_output=True, check=False,
                                env=dict(os.environ, VELKTHREAD_EVENTS=log, **(environment or {})))
        with open(log, "rb") as text:
            return result, text.read()


def running_in(folder):
    """The processes whose event log is in folder (VELKTHREAD_EVENTS in
    their environment names a file there)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if f"VELKTHREAD_EVENTS={folder}".encode() in environ.read():
                    found.append(pid)
        except OSError:
            continue
    return found


_ASAN_NOTICE = r"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n"


def without_asan_notice(stderr):
    """stderr (text or bytes) without the notice AddressSanitizer prints at
    a program's first swapcontext, which names the process and which the
    viewer passes on from a program it runs (a build with the sanitizers
    prints it; it is no report)."""
    if isinstance(stderr, bytes):
        return re.sub(_ASAN_NOTICE.encode(), b"", stderr)
    return re.sub(_ASAN_NOTICE, "", stderr)


def run_tests():
    """Runs the test cases the command line names (CTest runs one at a
    time). Exits 0 when they pass, 1 when one fails, and SKIPPED when every
    one was skipped, each skip's reason printed."""
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False)
    result = program.result
    for test, reason in result.skipped:
        print(f"skipped {test.id()}: {reason}")
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.testsRun and len(result.skipped) == result.testsRun else 0)


class LogError(Exception):
    pass


class Log:
    """A log read as the format says: its opening records, then the
    records of its ring oldest first, from offset `oldest` to the end of the
    data and from `start` up to `oldest`. Only a log that is not complete
    (no closing bracket: the process was killed) may end in a cut record,
    the newest, which is left out (`cut` says whether there was one)."""

    def __init__(self, data, complete=True):
        self.data = data
        self.complete = complete
        if not data.startswith(b"[\n{"):
            raise LogError("does not start with [ and a record")
        if complete:
            if not data.endswith(b"\n]\n"):
                raise LogError("no closing bracket")
            end = len(data) - 3
        else:
            if data.rstrip().endswith(b"]"):
                raise LogError("a closing bracket, in a log expected without one")
            end = len(data)
        lines = data.split(b"\n")
        ring = next((json.loads(line.rstrip(b",")) for line in lines if b'"velkthread_ring"' in line), None)
        if ring is None:
            raise LogError("no velkthread_ring record")
        self.start, self.oldest, self.dropped = (ring["args"][k] for k in ("start", "oldest", "dropped"))
        self.opening = json.loads(data[:self.start] + b"\n]")
        self.vocabulary = self.opening[0]["args"]
        self.cut = False
        self.records = self._records(data[self.oldest:end], newest=False)
        if self.oldest != self.start:
            if data[self.oldest:self.oldest + 3] != b",\n{":
                raise LogError(f"no record at oldest ({self.oldest})")
            self.records += self._records(data[self.start:self.oldest], newest=True)
            self._drop_leftover()
        elif not complete and self.records and self.records[-1] is None:
            self.records.pop()
            self.cut = True

    def _drop_leftover(self):
        """The writer moves `oldest` past a record of the lap before just
        before it blanks it: a run killed in between leaves that record
        whole after the newest ones, earlier in time than the event before
        it. It is not an event of the log."""
        timed = [r for r in self.records if r["ph"] not in ("M", "s")]
        if len(timed) >= 2 and timed[-1] is self.records[-1] and timed[-1]["ts"] < timed[-2]["ts"]:
            self.records.pop()

    def _records(self, segment, newest):
        pieces = segment.split(b",\n")
        if pieces[0].strip(b" ") != b"":
            raise LogError(f"not blank before the first record: {pieces[0][:80]!r}")
        records = []
        for number, piece in enumerate(pieces[1:], start=1):
            try:
                records.append(json.loads(piece))
            except ValueError as error:
                last = number == len(pieces) - 1
                if self.complete or not last or (self.oldest != self.start and not newest):
                    raise LogError(f"not a record: {piece[:120]!r}") from error
                if self.oldest != self.start:
                    self.cut = True
                else:
                    records.append(None)
        return records

    def instants(self):
        return [r for r in self.records if r["ph"] == "i"]
