"""Shrinking: a failing outcome's schedule made as simple as replays can
show it to be, each replay having to give the same failing outcome.

A random or PCT run that fails may deviate from first-in first-out order
at dozens of choices where a few make the bug. The shrinker works in
rounds, the candidates of a round run at once, and of those that fail the
same way the simplest is kept:
  prefixes  the schedule cut after each of its deviations: the deviations
            after the bug has happened are often noise;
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
        self._batch = []  # the candidates of the round under way
        self._answers = {}
        self._asked = 0
        # A run stopped at the time limit has no choices to keep.
        self._done = schedule.count == 0 or key.outcome.ending[0] == "time"

    def next(self):
        while not self._done:
            asked = len(self._batch) if self.runs < self.most else self._asked
            if self._asked < asked:
                index = self._asked
                self._asked += 1
                self.runs += 1
                return Task(self._batch[index].value, self, owned=False, node=index)
            if len(self._answers) < self._asked:
                return WAIT
            if self._batch:
                self._judge()
            if self.runs >= self.most:
                self._done = True
            elif not self._done:
                self._batch = self._candidates()
                self._answers, self._asked = {}, 0
                self._done = not self._batch
        return None

    def record(self, task, result):
        self._answers[task.node] = result

    def _candidates(self):
        """The schedules of the next round (never first-in first-out
        order, whose outcome is another one)."""
        current = self.best
        count = current.count
        if self._phase == PREFIXES:
            return [Schedule(current.deviations[:end]) for end in range(1, count)]
        if self._phase == LOWERING:
            return [Schedule(d if at != which else (d[0], 1) for at, d in enumerate(current.deviations))
                    for which, (_, position) in enumerate(current.deviations) if position > 1]
        size = -(-count // min(self._parts, count))
        chunks = [set(range(at, min(at + size, count))) for at in range(0, count, size)]
        every = set(range(count))
        alone = [current.without(every - chunk) for chunk in chunks] if len(chunks) > 2 else []
        return [schedule for schedule in alone + [current.without(chunk) for chunk in chunks] if schedule.count]

    def _judge(self):
        """The round's answers are in: the simplest candidate that failed
        the same way becomes the schedule, and the next round is chosen."""
        same = [(result.choices.schedule().key, index, result) for index, result in self._answers.items()
                if result.choices is not None and self.rules.key(result) == self.key]
        self._batch = []
        if same:
            _, _, result = min(same, key=lambda entry: entry[:2])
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
