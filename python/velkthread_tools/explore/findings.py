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


def _followed(task, result):
    """The schedule a run followed: its choices, or, for a run stopped at
    the time limit, the one it was given."""
    schedule = result.choices.schedule() if result.choices is not None else task.node
    if task.value == FIFO.value:
        return FIFO
    return schedule if isinstance(schedule, Schedule) else task.value


def order(schedule):
    """Simpler first: a Schedule by its key, then any run whose choices are
    not known."""
    return schedule.key if isinstance(schedule, Schedule) else (float("inf"), 0, (), schedule)


class RaceFound(Found):
    """One report of the race detector's, found by runs whatever their own
    outcome: a Found (how many schedules gave it, the simplest, the checks
    that run that one twice more) keyed by the report's key, with race, its
    data_races.Race as the simplest schedule's run reported it."""

    __slots__ = ("race",)

    REASON = "ThreadSanitizer reported it (velkthread-races(7))"

    def __init__(self, race):
        super().__init__(race.key, [self.REASON])
        self.race = race

    def offer(self, schedule, result, origin_):
        super().offer(schedule, result, origin_)
        if self.result is result:
            self.race = next(race for race in result.races if race.key == self.key)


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
    answered, the runs whose Results came; started, when it began;
    detector, whether the runs are checked for data races
    (data_races.Detector, from first-in first-out order's run); races,
    {key: RaceFound}, and race_runs, the runs that reported one but did not
    fail otherwise."""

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
        self.detector = None
        self.races = {}
        self.race_runs = 0

    def add(self, task, result):
        """A schedule of the search and what came of it; the Found it gave
        (None past MOST_OUTCOMES)."""
        self.schedules += 1
        name = task.strategy.NAME
        self.by_strategy[name] = self.by_strategy.get(name, 0) + 1
        key = self.rules.key(result)
        if self.detector is None:
            self.detector = result.detector
        schedule = _followed(task, result)
        for race in result.races:
            self._race(race, task, result, schedule)
        if result.races and not self.rules.reasons(key):
            self.race_runs += 1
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
        if task.strategy.NAME == "first-in first-out":
            found.fifo = True
        found.offer(schedule, result, origin(task))
        return found

    def _race(self, race, task, result, schedule):
        """A race a schedule's run reported (past MOST_OUTCOMES of them, a
        new one is not kept)."""
        found = self.races.get(race.key)
        if found is None:
            if len(self.races) >= MOST_OUTCOMES:
                return
            found = self.races[race.key] = RaceFound(race)
            found.first_at = (self.answered, time.monotonic() - self.started)
        found.count += 1
        found.fifo = found.fifo or task.strategy.NAME == "first-in first-out"
        found.offer(schedule, result, origin(task))

    def race_outcomes(self):
        """The races, each by its simplest schedule."""
        return sorted(self.races.values(), key=lambda found: (not found.fifo, order(found.best), found.key))

    def all_failing(self):
        """The failing outcomes, the races' with them."""
        return self.failing() + list(self.races.values())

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
