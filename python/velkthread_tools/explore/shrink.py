"""Shrinking: a failing outcome's schedule made as simple as replays can
show it to be, each replay having to give the same failing outcome.

A random or PCT run that fails may deviate from first-in first-out order
at dozens of choices where a few make the bug. The shrinker works in
rounds, the candidates of a round run at once, and of those that fail the
same way the simplest is kept:
  prefixes  the schedule cut after its first deviation, its second, its
            fourth and so on: the deviations after the bug has happened
            are often noise;
  removal   deviations taken back as delta debugging does (Zeller and
            Hildebrandt, 2002): in halves, then in smaller and smaller
            parts down to one at a time; after every cut that fails the
            same way it starts again from halves, since taking back one
            part can let a larger one go;
  lowering  each position above 1 lowered to 1 (the next oldest ready
            context rather than one further back), and removal again after
            a lowering that holds.
It ends when no candidate of the last round fails the same way, or at its
budget of replays. A schedule is kept as the choices its replay made, so
it ends at its last deviation and names no choice it does not need.

Several schedules of one outcome are shrunk (the simplest that the search
found, and, where a PCT or random run found it, those that more such runs
find: Seek), each by a Shrink of its own, since a bug reached from
different sides shrinks to different sizes; the simplest result is kept,
and a short depth-first search (Simpler) looks for one with fewer
deviations that taking deviations back could not reach. Each is a source
of Tasks as a strategy is (strategy.py), so that it runs on the same pool.
"""

from .depth_first import DepthFirst
from .findings import SEEDS, origin
from .schedules import Schedule
from .strategy import WAIT, Part, Task

PREFIXES, REMOVAL, LOWERING = "prefixes", "removal", "lowering"


class Shrink:
    """Shrinks schedule (a Schedule that gave the failing outcome `key`)
    with at most `most` replays; rules: failures.Rules, which say whether a
    replay gives the same outcome. best, and result (its replay's Result,
    or None while it is the schedule given), are the simplest so far."""

    NAME = "shrink"

    def __init__(self, schedule, key, rules, most):
        self.key = key
        self.rules = rules
        self.most = most
        self.runs = 0
        self.start = self.best = schedule
        self.result = None
        self._phase = PREFIXES
        self._parts = 2  # how many parts removal cuts the deviations into
        self._asked = self._answered = 0  # in the round under way
        self._kept = None  # the round's simplest that failed the same way: (its key, its index, its Result)
        # A run stopped at the time limit has no choices to keep.
        self._done = schedule.count == 0 or key.outcome.ending[0] == "time"
        self._round = self._candidates()

    def next(self):
        while not self._done:
            if self.runs < self.most:
                candidate = next(self._round, None)
                if candidate is not None:
                    self._asked += 1
                    self.runs += 1
                    return Task(candidate.value, self, owned=False, node=self._asked - 1)
            if self._answered < self._asked:
                return WAIT
            self._judge()
            self._done = self._done or self.runs >= self.most
        return None

    def record(self, task, result):
        self._answered += 1
        if result.choices is not None and self.rules.key(result) == self.key:
            kept = (result.choices.schedule().key, task.node, result)
            if self._kept is None or kept[:2] < self._kept[:2]:
                self._kept = kept

    def _candidates(self):
        """The schedules of the next round (never first-in first-out order,
        whose outcome is another one), made only as they are asked for: a
        schedule of thousands of deviations has thousands of candidates
        in a round, each as long."""
        current = self.best
        count = current.count
        if self._phase == PREFIXES:
            end = 1
            while end < count:  # cut after the 1st, 2nd, 4th, ... deviation
                yield Schedule(current.deviations[:end])
                end *= 2
            return
        if self._phase == LOWERING:
            for which, (_, position) in enumerate(current.deviations):
                if position > 1:
                    yield Schedule(d if at != which else (d[0], 1) for at, d in enumerate(current.deviations))
            return
        size = -(-count // min(self._parts, count))
        starts = range(0, count, size)
        if len(starts) > 2:  # each part alone first, then each part taken back
            for at in starts:
                yield Schedule(current.deviations[at:at + size])
        for at in starts:
            cut = Schedule(current.deviations[:at] + current.deviations[at + size:])
            if cut.count:
                yield cut

    def _judge(self):
        """The round's answers are in: the simplest candidate that failed
        the same way becomes the schedule, and the next round is chosen."""
        kept, self._kept = self._kept, None
        self._asked = self._answered = 0
        if kept is not None:
            result = kept[2]
            self.best, self.result = result.choices.schedule(), result
            self._phase, self._parts = REMOVAL, 2
            self._done = self.best.count == 0
        elif self._phase == PREFIXES:
            self._phase = REMOVAL
        elif self._phase == REMOVAL and self._parts < self.best.count:
            self._parts = min(self._parts * 2, self.best.count)
        elif self._phase == REMOVAL:
            self._phase = LOWERING
        else:
            self._done = True
        self._round = self._candidates()


class Seek:
    """Before shrinking, more runs of the strategies that draw schedules at
    random (PCT, random), from where the search left them, taken in turn,
    to find more of an outcome's schedules to shrink: with --first, or a
    bug found late, the search may have seen only one, and a random run's
    schedule, scattered about first-in first-out order, often shrinks
    further than a PCT run's, whose priorities hold for long stretches.
    Each run that gives the outcome is offered to found (findings.Found)
    as a schedule of it. Stops once found has SEEDS of them, or after
    `most` runs."""

    NAME = "shrink"

    def __init__(self, found, strategies, rules, most):
        self.found = found
        self.strategies = strategies
        self.rules = rules
        self.most = most
        self.runs = 0
        self._pending = 0

    def next(self):
        for _ in self.strategies:
            if self.runs >= self.most or len(self.found.seeds) >= SEEDS:
                break
            strategy = self.strategies[self.runs % len(self.strategies)]
            task = strategy.next()
            if task is not None:
                self.runs += 1
                self._pending += 1
                return Task(task.value, self, owned=False, node=task)
        return WAIT if self._pending else None

    def record(self, task, result):
        self._pending -= 1
        if result.choices is not None and self.rules.key(result) == self.found.key:
            self.found.offer(result.choices.schedule(), result, origin(task.node))


class Simpler:
    """After shrinking, a depth-first search for a schedule of the outcome
    with fewer deviations than the shrunk one (found.best), among those
    that deviate only within its length: from first-in first-out order
    (first, its Result), one deviation more than `covered` (the search ran
    every schedule of as many as that), then one more, up to two fewer
    than the shrunk one has, which it is then known to be within one of,
    as far as that length goes. Delta debugging only takes deviations
    back, and a bug reached along one path may be reached along a shorter
    one it cannot find. Stops at the first schedule that gives the outcome
    (it becomes found.best), or after `most` runs."""

    NAME = "shrink"

    def __init__(self, found, first, rules, most, covered=0):
        self.found = found
        self.rules = rules
        self.most = most
        self.runs = 0
        self.search = DepthFirst(found.best.count - 2, Part.WHOLE, longest=found.best.length, least=covered + 1)
        self.search.start(first)
        self._done = False
        self._pending = 0

    def next(self):
        if self._done or self.runs >= self.most:
            return WAIT if self._pending else None
        task = self.search.next()
        if task is None or task is WAIT:
            return task
        self.runs += 1
        self._pending += 1
        return Task(task.value, self, owned=False, node=task)

    def record(self, task, result):
        self._pending -= 1
        if self._done:
            return
        self.search.record(task.node, result)
        if (task.node.owned and result.choices is not None and self.rules.key(result) == self.found.key
                and task.node.node.key < self.found.best.key):
            self.found.best, self.found.result = result.choices.schedule(), result
            self._done = True
