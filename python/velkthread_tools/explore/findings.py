"""What an exploration found: each outcome (failures.Key) once, how many
schedules gave it and in how many variants of what they printed, the
simplest schedule that gave it; and how the exploration went. What it
holds grows with the outcomes, never with the runs: a variant is counted
by its digest, and only so many of each are told apart."""

import time

from .failures import Rules
from .schedules import FIFO, Schedule

# The variants of one outcome told apart, and the outcomes kept: past them
# a run is counted, not kept.
MOST_VARIANTS = 1000
MOST_OUTCOMES = 200
# The simplest schedules of an outcome kept to shrink.
SEEDS = 4


class Found:
    """One outcome: key; reasons, why it fails (none: it does not); count,
    the schedules that gave it; fifo, whether first-in first-out order
    did; variants, {(output digest, errors digest): runs}, and
    more_variants, the runs of variants past MOST_VARIANTS; best, the
    simplest schedule that gave it (a schedules.Schedule, or the value of
    a run whose choices are not known), with result, its run's Result, and
    origin, the run it came from (origin()); seeds, the SEEDS simplest
    schedules (of known choices) that gave it, as (order, origin,
    schedule), to shrink; first_at, (runs, seconds) into the exploration
    when it was first given. Shrinking sets shrunk_from (the schedule it
    began with, or None) and shrink_runs; the checks set checks (the two
    Results of the reported schedule run twice) and explanation."""

    __slots__ = ("key", "reasons", "count", "fifo", "variants", "more_variants", "best", "result", "origin",
                 "seeds", "first_at", "shrunk_from", "shrink_runs", "checks", "explanation")

    def __init__(self, key, reasons):
        self.key = key
        self.reasons = reasons
        self.count = 0
        self.fifo = False
        self.variants = {}
        self.more_variants = 0
        self.best = None
        self.result = None
        self.origin = None
        self.seeds = []
        self.first_at = None
        self.shrunk_from = None
        self.shrink_runs = 0
        self.checks = []
        self.explanation = None

    @property
    def failing(self):
        return bool(self.reasons)

    def offer(self, schedule, result, origin):
        """A schedule that gives this outcome: kept when it is simpler, or
        as simple and found by a strategy of a lower RANK, or by an earlier
        run of one, so that which run is named does not depend on which
        came first."""
        if self.best is None or (order(schedule), origin) < (order(self.best), self.origin):
            self.best, self.result, self.origin = schedule, result, origin
        if isinstance(schedule, Schedule) and all(seed[2] != schedule for seed in self.seeds):
            self.seeds = sorted(self.seeds + [(order(schedule), origin, schedule)])[:SEEDS]


def origin(task):
    """Who ran a task: (its strategy's RANK, its number in its strategy, the
    strategy's NAME, the value, the strategy's FOUND_BY)."""
    strategy = task.strategy
    return (strategy.RANK, task.node if isinstance(task.node, int) else 0, strategy.NAME, task.value,
            strategy.FOUND_BY)


def order(schedule):
    """Simpler first: a Schedule by its key, then any run whose choices are
    not known."""
    return schedule.key if isinstance(schedule, Schedule) else (float("inf"), 0, (), schedule)


class Findings:
    """rules: failures.Rules; runs, the runs made (checks included);
    schedules, the schedules of the search run (by this part); by_strategy,
    {NAME: schedules}; found, {Key: Found}; other_outcomes, the runs of
    outcomes past MOST_OUTCOMES; stopped, None or why the exploration
    stopped before its end (a budget, --first, an interruption); failure,
    a run that could not be made ((value, message, status)), which ends
    it; not_repeatable, a strategy.NotRepeatable that ended it; output
    varies, the lines of first-in first-out order's two runs when they
    printed differently; fifo_results, the Results of those two runs;
    answered, the runs whose Results came; started, when it began."""

    def __init__(self, rules=None):
        self.rules = rules or Rules()
        self.runs = 0
        self.schedules = 0
        self.by_strategy = {}
        self.found = {}
        self.other_outcomes = 0
        self.stopped = None
        self.failure = None
        self.not_repeatable = None
        self.output_varies = None
        self.fifo_results = ()
        self.answered = 0
        self.started = time.monotonic()

    def add(self, task, result):
        """A schedule of the search and what came of it; the Found it gave
        (None past MOST_OUTCOMES)."""
        self.schedules += 1
        name = task.strategy.NAME
        self.by_strategy[name] = self.by_strategy.get(name, 0) + 1
        key = self.rules.key(result)
        found = self.found.get(key)
        if found is None:
            if len(self.found) >= MOST_OUTCOMES:
                self.other_outcomes += 1
                return None
            found = self.found[key] = Found(key, self.rules.reasons(key))
            found.first_at = (self.answered, time.monotonic() - self.started)
        found.count += 1
        variant = (result.output.digest, result.errors.digest)
        if variant in found.variants:
            found.variants[variant] += 1
        elif len(found.variants) < MOST_VARIANTS:
            found.variants[variant] = 1
        else:
            found.more_variants += 1
        # The schedule the run followed: its choices, or, for a run stopped
        # at the time limit, the one it was given.
        schedule = result.choices.schedule() if result.choices is not None else task.node
        if task.value == FIFO.value:
            schedule = FIFO
        elif not isinstance(schedule, Schedule):
            schedule = task.value
        if task.strategy.NAME == "first-in first-out":
            found.fifo = True
        found.offer(schedule, result, origin(task))
        return found

    def rekey(self):
        """Each outcome keyed again, once the rules have changed (before any
        but first-in first-out order's has been found)."""
        found, self.found = self.found, {}
        for each in found.values():
            each.key = self.rules.key(each.result)
            each.reasons = self.rules.reasons(each.key)
            self.found[each.key] = each

    def failing(self):
        return [found for found in self.found.values() if found.failing]

    def outcomes(self):
        """The outcomes, first-in first-out order's first, then the failing
        ones, each kind by its simplest schedule."""
        return sorted(self.found.values(), key=lambda found: (not found.fifo, not found.failing, order(found.best)))
