"""What the explorer's tests share: their command line, a run of velkthread-view
explore with a temporary folder of its own that must be empty afterwards,
runs of a program under a schedule with its log, the lines of a report
that run and show an outcome's schedule, and the programs' sanitizer logs
kept apart (so that a program's standard error, part of what a run shows,
is its own) and failing the test when they hold a report.

Every expected report the tests compare is worked out by hand from the
scheduling rules (doc/guide/the-trace.md) and the set-aside points
(lib/schedule.h): the choices each run makes, in order, a pick where more
than one context is ready and a set-aside point where one is; how many
positions each has (a pick just after a thread was set aside leaves that
thread out: depth_first.py); the children of a schedule, one deviation
more, at each choice after its last deviation; and what each run prints
and how it ends.
"""

import contextlib
import glob
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "events"))
from support import Log, arguments, run_tests, running_in  # noqa: E402

# What the test files take from here, support's as well.
__all__ = ["BIN", "SOURCE", "VIEW", "PROGRAMS", "DEEP_BUGS", "SCHEDULE_SCENARIOS", "DRAWN_BY", "DEVIATION", "UNCHECKED",
           "MAY_REMAIN", "without_pieces", "command_line", "shown", "sanitizer_logs", "leftovers", "outcomes",
           "Exploring", "run_tests", "running_in"]

BIN, SCENARIOS = arguments()
SOURCE = arguments.source
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAMS = os.path.join(SCENARIOS, "explore_programs")
DEEP_BUGS = os.path.join(SCENARIOS, "deep_bugs")
SCHEDULE_SCENARIOS = os.path.join(SCENARIOS, "schedule_scenarios")

# The viewer's subcommands the report names to show a run.
DRAWN_BY = ["annotate", "svg", "html"]

# What every report says a deviation is.
DEVIATION = """\
(A deviation: a choice of any ready context but the oldest, or a thread set
  aside at a library call where it could have kept the processor.)"""

# What the report of a program not built for the race detector says.
UNCHECKED = "Not built for the race detector: data races were not checked."

# What a report says when the search did not run every schedule.
MAY_REMAIN = """\
Not every schedule was run: a bug that needs more deviations, or that these
  runs missed, may remain."""

# The trace pieces the library prints (doc/guide/the-trace.md, "Reading the
# trace"): what a run's standard output holds besides the program's own
# text. None of the demos and examples prints text that holds one.
PIECES = sorted(["THREAD_INIT\n", "CONTEXT_ALLOC\n", "THREAD_CREATE\n", "THREAD_WAITALL\n", "THREAD_WASH\n",
                 "THREAD_YIELD\n", "back in wash\n", "killing peasent\n", "THREAD_LOCK", ": lock aquired\n",
                 ": already held\n", "THREAD_UNLOCK", ": lock freed\n", ": lock given\n", "end of unlock\n",
                 "set aside\n"], key=len, reverse=True)


def without_pieces(output):
    """A run's standard output without the library's trace pieces."""
    for piece in PIECES:
        output = output.replace(piece.encode(), b"")
    return output


def command_line(words):
    return shlex.join(words)


def shown(command, number, value=None, steps=None, time_limit=None):
    """The lines that run outcome number's schedule (value; None for
    first-in first-out order) and show it, passing on the step or time
    limit its run met."""
    variables = [f"VELKTHREAD_STEP_LIMIT={steps}"] if steps is not None else []
    options = ""
    if value is not None:
        variables.append(f"VELKTHREAD_SCHEDULE={shlex.quote(value)}")
        options = f" --schedule {shlex.quote(value)}"
    if steps is not None:
        options += f" --steps {steps}"
    if time_limit is not None:
        options += f" --time-limit {time_limit}"
    lines = [f"  Run it:   {' '.join(variables + [command_line(command)])}"]
    for index, name in enumerate(DRAWN_BY):
        to = {"svg": f" --to outcome-{number}.svg", "html": f" --to outcome-{number}.html"}.get(name, "")
        lines.append(f"  {'See it:' if index == 0 else '':<8}  {VIEW} {name}{options}{to} -- {command_line(command)}")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def sanitizer_logs(test):
    """The environment for a run whose programs' sanitizer logs go to files
    of a folder of their own; on leaving, a test failure for any report in
    them but AddressSanitizer's notice about swapcontext."""
    with tempfile.TemporaryDirectory() as folder:
        environment = dict(os.environ)
        for name, options in (("ASAN_OPTIONS", f"detect_leaks=1:log_path={folder}/asan"),
                              ("UBSAN_OPTIONS", f"print_stacktrace=1:halt_on_error=1:log_path={folder}/ubsan")):
            environment[name] = ":".join(filter(None, [os.environ.get(name, ""), options]))
        yield environment
        reports = []
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            with open(path, encoding="utf-8", errors="replace") as log:
                reports += [line for line in log.read().splitlines()
                            if "ASan doesn't fully support makecontext/swapcontext" not in line]
        test.assertEqual(reports, [], "sanitizer reports")


def leftovers(folder):
    return sorted(os.listdir(folder))


def outcomes(report):
    """A text report's outcomes: (heading, the lines after it)."""
    blocks = report.split("\n\nOutcome ")[1:]
    return [("Outcome " + block.split("\n")[0], block.rstrip("\n").split("\n")[1:]) for block in blocks]


class Exploring(unittest.TestCase):
    maxDiff = None

    def explore(self, *words, timeout=120, environment=None, cwd=None):
        """Runs velkthread-view explore WORDS with a temporary folder of its
        own, which must be empty afterwards: (status, stdout, stderr)."""
        with sanitizer_logs(self) as run_environment, tempfile.TemporaryDirectory() as scratch:
            run_environment["TMPDIR"] = scratch
            run_environment.update(environment or {})
            result = subprocess.run([VIEW, "explore", *words], capture_output=True, text=True,
                                    env=run_environment, timeout=timeout, check=False, cwd=cwd)
            self.assertEqual(leftovers(scratch), [], words)
        return result.returncode, result.stdout, result.stderr

    def expect_report(self, words, status, report):
        self.assertEqual(self.explore(*words), (status, report, ""), words)

    def run_program(self, command, schedule=None, log=None, steps=None):
        """A run of command, under the schedule and step limit, with its log
        in log."""
        with sanitizer_logs(self) as environment:
            for name, value in (("VELKTHREAD_SCHEDULE", schedule), ("VELKTHREAD_EVENTS", log),
                                ("VELKTHREAD_STEP_LIMIT", steps)):
                if value is not None:
                    environment[name] = str(value)
            return subprocess.run(command, capture_output=True, env=environment, timeout=60, check=False)

    def logged_run(self, command, schedule=None):
        """(the run, its log read) of command under the schedule."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            result = self.run_program(command, schedule, path)
            with open(path, "rb") as log:
                return result, Log(log.read())
