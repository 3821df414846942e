"""explore: the subcommand. Runs the program under first-in first-out order,
twice, then the strategies (by default the deepening depth-first search
with PCT and random runs beside it) within a budget; shrinks each failing
outcome's schedule; runs every schedule it reports twice more; and reports
what it ran, what failed, and how to see it."""

import argparse
import os
import sys
import time

from ..errors import Interrupted, ToolError
from ..names import printable
from ..view.run import resolve, seconds
from . import data_races, json_report, report
from .depth_first import DepthFirst
from .exploration import Budget, Exploration, _Progress
from .failures import Rules
from .findings import Findings
from .first_in_first_out import FirstInFirstOut
from .outcome import text_of
from .pct import Pct
from .random_runs import RandomRuns
from .replay import Replay
from .repeatable import Checks, differences
from .schedules import FIFO, Schedule
from .numbered import Numbered
from .search import Search, Together
from .shrink import Seek, Shrink, Simpler
from .strategy import NotRepeatable, Part, number, positive
from .workers import Pool

NAME = "explore"
HELP = "run the program under many schedules, and find the ones that make it fail"
DESCRIPTION = f"""\
Runs the program under first-in first-out order (twice: a program that
does not run the same way twice under one schedule is said to), then,
by default, a depth-first search of its schedules that deepens the bound
of deviations one at a time ({report.DEVIATION}), with PCT and random
runs beside it, until the budget (--max-time, --max-runs) is spent or
every schedule has run; --deviations, --pct, --random and --replay run
those strategies alone, or together.

A run fails when it exits with a status other than 0, is killed, is
ended by the library for misuse, ends in a deadlock (thread_waitall
returned -1) or does not end within --steps steps or --time-limit
seconds; runs that differ only in what they print are variants of one
outcome, unless --output-matters or --accept-output says otherwise. Each
failing outcome's schedule is shrunk to as few deviations as replays can
show it needs, run twice more, and shown with where it leaves first-in
first-out order, in words, and the commands that run it and show it.

exit status: 0 when no run failed, 1 when one did, 2 for a bad command
line, a program that cannot be run, or one that does not run the same
way twice under one schedule; 130 when interrupted (after the report)."""

# A run's time limit, and the bound of its log: a run that never ends is
# stopped within seconds, and the log of a small program is far smaller.
TIME_LIMIT = 5.0
BOUND = 16 << 20

# The budget: a student's program explored in under a minute on two cores,
# shrinking and checks included.
MAX_TIME = 30.0
MAX_RUNS = 20_000
# The most turns of a run; a run that would take more "did not end".
STEPS = 20_000
# The most replays shrinking one failing outcome may take to take back
# deviations, the most random and PCT runs it may take first to find more
# of its schedules and the most runs of the depth-first search for a
# simpler one after; and the share of the exploration's time all the
# shrinking may take after it.
SHRINK = 300
SEEK = 100
SIMPLER = 600
SHRINK_TIME = 0.5

STRATEGIES = (DepthFirst, Pct, RandomRuns, Replay)


def _shard(text):
    number_, _, parts = text.partition("/")
    if not (number_.isdigit() and parts.isdigit() and 1 <= int(number_) <= int(parts)):
        raise argparse.ArgumentTypeError(f"not a part K/N, K from 1 to N: {text!r}")
    return Part(int(number_), int(parts))


def _statuses(text):
    values = text.split(",")
    if not all(value.isdigit() and int(value) <= 255 for value in values):
        raise argparse.ArgumentTypeError(f"not exit statuses (0 to 255, separated by commas): {text!r}")
    return [int(value) for value in values]


def add_arguments(parser):
    for strategy in STRATEGIES:
        strategy.add_options(parser)
    parser.add_argument("--seed", metavar="S", type=number,
                        help="the first seed of the PCT and random runs (default: one chosen at random, and shown)")
    parser.add_argument("--first", action="store_true", help="stop at the first failing schedule")
    parser.add_argument("--max-runs", metavar="N", type=positive,
                        help=f"start no run after N runs (default {MAX_RUNS})")
    parser.add_argument("--max-time", metavar="SECONDS", type=seconds,
                        help=f"start no run after SECONDS (default {MAX_TIME:g})")
    parser.add_argument("--output-matters", action="store_true",
                        help="a run fails unless it prints what first-in first-out order prints")
    parser.add_argument("--accept-output", metavar="FILE", action="append",
                        help="a run fails unless its own output is that of one such FILE (may be given more than "
                             "once)")
    parser.add_argument("--accept-status", metavar="N,...", type=_statuses,
                        help="the exit statuses that are no failure (default 0)")
    parser.add_argument("--shrink", metavar="N", type=number,
                        help=f"replays to shrink each failing outcome's schedule (default {SHRINK}; 0: none)")
    parser.add_argument("--shard", metavar="K/N", type=_shard,
                        help="run the K-th of N parts of the search (all N together run it once)")
    parser.add_argument("--json", action="store_true", help="write the report as JSON")
    parser.add_argument("--list-runs", metavar="FILE", help="write every run to FILE, one line of JSON each")
    parser.add_argument("--no-fork", action="store_true",
                        help="start the program afresh for every run, rather than forking the runs from one "
                             "start of it and each schedule from the run it branches from")
    parser.add_argument("--jobs", metavar="N", type=positive,
                        help="runs at once (default and most: one per core this process may use, as many as "
                             "the memory available holds)")


def needs_output():
    return False


def check(options, error):
    """The checks of a command line that argparse cannot make, and the
    defaults of the options every subcommand shares."""
    if getattr(options, "steps", None) is None:
        options.steps = STEPS
    if options.output_matters and options.accept_output:
        error("--output-matters and --accept-output each say which outputs fail: give one")
    seeded = options.pct is not None or options.random is not None or not _named(options)
    if options.shard is not None and options.seed is None and seeded:
        error("--shard needs --seed S, the same in every part, so that the parts run one search")


def _named(options):
    return any(strategy.chosen(options, Part.WHOLE) is not None for strategy in STRATEGIES)


def _rules(options):
    outputs = None
    if options.accept_output:
        outputs = []
        for path in options.accept_output:
            try:
                with open(path, "rb") as file:
                    outputs.append(text_of(file.read()))
            except OSError as error:
                raise ToolError(f"cannot read --accept-output {printable(path)}: {error.strerror}") from error
    return Rules(options.accept_status or [0], outputs, options.output_matters)


def _search(options, part, first_ran):
    """The search the command line asks for."""
    fifo = FirstInFirstOut(part)
    chosen = [strategy for strategy in (s.chosen(options, part) for s in STRATEGIES) if strategy is not None]
    if chosen:
        depth_first = next((s for s in chosen if isinstance(s, DepthFirst)), None)
        return Search(fifo, chosen, depth_first, first_ran=first_ran)
    depth_first = DepthFirst(None, part)
    companions = [Pct(None, options.pct_depth, options.seed, part), RandomRuns(None, options.seed, part)]
    return Search(fifo, [depth_first] + companions, depth_first, companions, first_ran)


def run_command(options, command, drawn_by, open_result):
    """Explores command; returns the exit status. drawn_by: the viewer's
    subcommands that can show a run under a schedule; open_result(): where
    the report goes (its write(text), close(complete))."""
    program = [resolve(command[0])] + list(command[1:])
    part = options.shard or Part.WHOLE
    if options.seed is None:
        options.seed = int.from_bytes(os.urandom(4), "little")
    rules = _rules(options)
    findings = Findings(rules)
    steps = options.steps
    listing = None
    if options.list_runs is not None:
        try:
            listing = open(options.list_runs, "w", encoding="utf-8")
        except OSError as error:
            raise ToolError(f"cannot write --list-runs {printable(options.list_runs)}: {error.strerror}") from error
    search = _search(options, part, lambda results: _first_ran(results, findings))
    max_time = options.max_time or MAX_TIME
    budget = Budget(options.max_runs or MAX_RUNS, time.monotonic() + max_time,
                    f"--max-runs {options.max_runs or MAX_RUNS}" + ("" if options.max_runs else " (the default)"),
                    f"--max-time {max_time:g}" + ("" if options.max_time else " (the default)"))
    os.environ[data_races.VARIABLE] = data_races.environment(os.environ.get(data_races.VARIABLE))
    pool = Pool(program, options.time_limit, options.bound or BOUND, options.jobs, forking=not options.no_fork)
    interruption = None
    try:
        exploration = Exploration(pool, steps, findings, listing)
        on_found = ((lambda found: "by --first" if found.failing or findings.races else None) if options.first
                    else None)
        findings.stopped = exploration.run(search, budget, on_found)
        if findings.failure is not None and not findings.found:
            value, message, status = findings.failure
            raise ToolError(message, status)
        if findings.failure is None and findings.not_repeatable is None:
            _shrink_and_check(exploration, search, findings, options, max_time)
    except (KeyboardInterrupt, Interrupted) as error:
        interruption = error  # raised again once the report is written
        findings.stopped = "by Ctrl-C" if isinstance(error, KeyboardInterrupt) else "by a signal"
    finally:
        pool.stop()
        _Progress.clear()
        if listing is not None:
            listing.close()
    viewer = sys.argv[0] if sys.argv and sys.argv[0] else "velkthread-view"
    context = report.Context(command, viewer, drawn_by, steps, options.time_limit, search, findings)
    result = open_result()
    complete = False
    try:
        result.write(json_report.report(context) if options.json else "\n".join(report.lines(context)) + "\n")
        complete = True
    finally:
        result.close(complete)
    if interruption is not None:
        raise interruption
    if findings.failure is not None:
        value, message, status = findings.failure
        raise ToolError(f"a run could not be made, under VELKTHREAD_SCHEDULE={report.named(value)}: {message}", status)
    return report.status(context)


def _first_ran(results, findings):
    """First-in first-out order's two runs: whether the search goes on.
    Runs that ended or chose differently end it (NotRepeatable); runs that
    printed differently leave what the program prints out of every
    comparison. A run that did not end in time ends the search: every
    other would take as long."""
    first, second = results
    findings.fifo_results = results
    apart = differences(first, second)
    if any(not what.startswith("its ") for what, _ in apart):
        raise NotRepeatable(FIFO.value, apart)
    rules = findings.rules
    if apart:
        findings.output_varies = apart
        if rules.output_matters:
            rules.output_matters = False
            findings.rekey()
    elif rules.output_matters:
        rules.expected = (first.output, first.errors)
    return first.outcome.ending[0] != "time"


def _shrink_and_check(exploration, search, findings, options, max_time):
    """Shrinks every failing outcome's simplest schedules, within a budget
    of their own, keeping the simplest result; then runs each outcome's
    schedule twice more."""
    most = SHRINK if options.shrink is None else options.shrink
    deadline = time.monotonic() + max_time * SHRINK_TIME
    # Every schedule of this many deviations or fewer ran: an outcome's
    # simplest with one more has the fewest there are.
    covered = max(search.depth_first.full, 0) if search.depth_first is not None and search.part.parts == 1 else 0
    failing = [found for found in findings.failing()
               if most and not found.fifo and isinstance(found.best, Schedule) and found.best.count > covered + 1]
    # Random runs first: their schedules shrink furthest.
    numbered = sorted((s for s in search.others if isinstance(s, Numbered)), key=lambda s: s.NAME != "random")
    seeks = []
    for found in failing:
        if found.origin[2] in {strategy.NAME for strategy in numbered}:
            seeks.append(Seek(found, [strategy.continued(SEEK) for strategy in numbered], findings.rules, SEEK))
    if seeks:
        exploration.run(Together(seeks), Budget(deadline=deadline))
    shrinks = {}  # Found -> its Shrinks
    for found in failing:
        if found.seeds:
            shrinks[found] = [Shrink(schedule, found.key, findings.rules, max(most // len(found.seeds), 1))
                              for _, _, schedule in found.seeds]
    if shrinks:
        exploration.run(Together(s for each in shrinks.values() for s in each), Budget(deadline=deadline))
    start = {}  # Found -> the schedule it was shrunk from
    for found, each in shrinks.items():
        best = min(each, key=lambda shrink: (shrink.best.key, shrink.start.key))
        if best.result is not None and best.best.key < found.best.key:
            start[found] = best.start
            found.origin = next(origin for _, origin, schedule in found.seeds if schedule == best.start)
            found.best, found.result = best.best, best.result
    simpler = [Simpler(found, findings.fifo_results[0], findings.rules, SIMPLER, covered)
               for found in shrinks if found.best.count > covered + 2]
    if simpler:
        exploration.run(Together(simpler), Budget(deadline=deadline))
    for found, each in shrinks.items():
        if found.best.key < found.seeds[0][2].key:
            found.shrunk_from = start.get(found, found.seeds[0][2])
        found.shrink_runs = (sum(shrink.runs for shrink in each) + sum(s.runs for s in seeks if s.found is found)
                             + sum(s.runs for s in simpler if s.found is found))
    checked = [found for found in list(findings.found.values()) + list(findings.races.values()) if not found.fifo]
    if checked:
        exploration.run(Checks(checked))
