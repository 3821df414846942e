"""explore: the subcommand. Runs the program first in first-in first-out
order, then under every schedule within a bound of deviations (or under
random schedules), on every core, and reports each distinct outcome."""

import argparse
import os
import sys
import time
from collections import namedtuple

from ..errors import Interrupted, ToolError
from ..names import printable
from ..view.run import resolve, seconds
from . import report
from .findings import Findings
from .schedules import FIFO, Exhaustive, Randomly
from .workers import Pool

NAME = "explore"
HELP = "run the program under many schedules, and show every outcome that depends on the order"
DESCRIPTION = f"""\
Runs the program under first-in first-out order first, then under every
schedule with at most --deviations D deviations from that order (depth
first; {report.DEVIATION}), or with --random N under N random schedules,
each run on a core of its own, and prints each distinct outcome once: the
program's own output (without the library's trace), its standard error,
what thread_waitall returned, how it ended, how many schedules gave it,
and the shortest of them (fewest deviations, then fewest choices) as a
VELKTHREAD_SCHEDULE assignment that reproduces the run byte for byte,
with the commands that show it. Says whether the bound left schedules
out. A run that does not end within --time-limit is stopped, with the
outcome "did not end". Progress goes to standard error on a terminal
after a second; Ctrl-C stops the exploration and prints what it found.

exit status: 0 when every schedule run gave the first-in first-out
outcome, 1 when one gave another, 2 for a bad command line or a program
that cannot be run or wrote no log, 130 when interrupted (after the
report)."""

# A run's time limit, and the bound of its log: a run that never ends is
# stopped within seconds, and the log of a small program is far smaller.
TIME_LIMIT = 5.0
BOUND = 16 << 20
DEFAULT_DEVIATIONS = 2

# Progress: not before this many seconds, then as often as this.
PROGRESS_AFTER, PROGRESS_EVERY = 1.0, 0.25

How = namedtuple("How", "kind count seed")


def _count(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    return int(text)


def _positive(text):
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value


def add_arguments(parser):
    parser.add_argument("--deviations", metavar="D", type=_count,
                        help=f"explore every schedule with at most D deviations (default {DEFAULT_DEVIATIONS})")
    parser.add_argument("--random", metavar="N", type=_positive,
                        help="run N random schedules instead (random:SEED, SEED from --seed on)")
    parser.add_argument("--seed", metavar="S", type=_count,
                        help="the first seed of --random (default: one chosen at random, and shown)")
    parser.add_argument("--max-runs", metavar="N", type=_positive, help="stop after N runs")
    parser.add_argument("--max-time", metavar="SECONDS", type=seconds, help="start no run after SECONDS")
    parser.add_argument("--jobs", metavar="N", type=_positive,
                        help="runs at once (default and most: one per core this process may use, as many as "
                             "the memory available holds)")


def needs_output():
    return False


def check(options, error):
    """The checks of a command line that argparse cannot make."""
    if options.seed is not None and options.random is None:
        error("--seed is for --random")
    if options.random is not None and options.deviations is not None:
        error("--deviations is for the exhaustive exploration, not --random")
    if options.deviations is None:
        options.deviations = DEFAULT_DEVIATIONS


def run_command(options, command, drawn_by, open_result):
    """Explores command; returns the exit status. drawn_by: the viewer's
    subcommands that can show a run under a schedule; open_result(): where
    the report goes (its write(text), close(complete))."""
    program = [resolve(command[0])] + list(command[1:])
    if options.random is not None:
        seed = options.seed if options.seed is not None else int.from_bytes(os.urandom(4), "little")
        how, search = How("random", options.random, seed), Randomly(options.random, seed)
    else:
        how, search = How("exhaustive", None, None), Exhaustive(options.deviations)
    findings = Findings()
    pool = Pool(program, options.time_limit, options.bound or BOUND, options.jobs)
    interruption = None
    try:
        _explore(pool, search, findings, options)
    except (KeyboardInterrupt, Interrupted) as error:
        interruption = error  # raised again once the report is written
        findings.stopped = "by Ctrl-C" if isinstance(error, KeyboardInterrupt) else "by a signal"
    finally:
        pool.stop()
        _Progress.clear()
    result = open_result()
    complete = False
    try:
        lines = report.header(command, search, findings, how)
        for number, found in enumerate(findings.outcomes(), start=1):
            lines += report.outcome_lines(number, found, command, drawn_by)
        result.write("\n".join(lines) + "\n")
        complete = True
    finally:
        result.close(complete)
    if interruption is not None:
        raise interruption
    return 0 if findings.fifo_only() else 1


def _explore(pool, search, findings, options):
    """Runs the search's schedules on the pool until none is left or a
    budget is spent. First-in first-out order runs first, alone: its
    outcome is the one the others are compared with, and it shows whether
    the program can be explored at all."""
    started = time.monotonic()
    deadline = started + options.max_time if options.max_time is not None else None
    progress = _Progress(started, search)
    tasks = {}  # number -> schedule, of the runs under way
    submitted = 0
    fifo_done = False
    while True:
        while pool.has_idle() and len(search) and (fifo_done or submitted == 0):
            if options.max_runs is not None and submitted >= options.max_runs:
                findings.stopped = f"by --max-runs {options.max_runs}"
                break
            if deadline is not None and time.monotonic() >= deadline:
                findings.stopped = f"by --max-time {options.max_time:g}"
                break
            task = search.next()
            tasks[submitted] = task
            pool.submit(submitted, task.value)
            submitted += 1
        if not pool.running():
            return
        for number, answer in pool.answers(PROGRESS_EVERY):
            task = tasks.pop(number)
            if answer[0] == "failed":
                raise ToolError(answer[1], answer[2])
            _, outcome, choices = answer
            search.record(task, choices)
            findings.add(task, outcome, choices)
            fifo_done = fifo_done or task is FIFO
        progress.show(findings, len(search) + pool.running())


class _Progress:
    """A line on standard error, when it is a terminal, rewritten as the
    exploration goes: schedules run, waiting, outcomes so far, and the
    total where it is known."""

    shown = False

    def __init__(self, started, search):
        self.started = started
        self.search = search
        self.last = 0.0
        try:
            self.terminal = sys.stderr.isatty()
        except (AttributeError, ValueError):
            self.terminal = False

    def show(self, findings, waiting):
        now = time.monotonic()
        if not self.terminal or now - self.started < PROGRESS_AFTER or now - self.last < PROGRESS_EVERY:
            return
        self.last = now
        if self.search.total is not None:
            runs = f"{findings.runs} of {self.search.total} schedules run"
        else:
            runs = f"{findings.runs} schedules run, {waiting} waiting (at least {findings.runs + waiting} in all)"
        text = (f"explore: {runs}, {len(findings.found)} outcome{'s' if len(findings.found) != 1 else ''}, "
                f"{now - self.started:.0f} s")
        try:
            sys.stderr.write("\r\033[K" + printable(text))
            sys.stderr.flush()
            _Progress.shown = True
        except (OSError, ValueError):
            self.terminal = False

    @staticmethod
    def clear():
        if _Progress.shown:
            try:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
            _Progress.shown = False
