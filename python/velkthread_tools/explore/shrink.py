"""Shrinking: a failing outcome's schedule made as simple as replays can
show it to be, each replay having to give the same failing outcome.

A random or PCT run that fails may deviate from first-in first-out order
at dozens of choices where two or three make the bug. The shrinker takes
deviations back, as delta debugging does (Zeller and Hildebrandt, 2002):
the deviations in halves, then in smaller and smaller parts, then one at a
time, keeping each cut whose replay still fails the same way, until none
can be taken back alone; then it lowers what positions it can to 1 (the
next oldest ready context rather than one further back). A schedule is
kept as the choices its replay made, so it ends at its last deviation,
and names no choice it does not need. The candidates of one round run at
once; of those that fail the same way, the simplest is kept.

It is a source of Tasks as a strategy is (strategy.py), so that it runs
on the same pool: one Shrink for each failing outcome, the outcome's
best schedule improved as it goes.
"""

from .schedules import Schedule
from .strategy import WAIT, Task


class Shrink:
    """Shrinks found's best schedule (findings.Found, of a failing outcome)
    with at most `most` replays; rules: failures.Rules, which say whether a
    replay gives the same outcome."""

    NAME = "shrink"

    def __init__(self, found, rules, most):
        self.found = found
        self.rules = rules
        self.most = most
        self.runs = 0
        self.start = found.best
        self._parts = 2  # how many parts the deviations are cut into
        self._lowering = False
        self._batch = []  # the candidates of the round under way
        self._subsets = 0  # how many of them keep one part alone (the others take one part back)
        self._answers = {}
        self._asked = 0
        # A run stopped at the time limit has no known choices to keep.
        self._done = (not isinstance(found.best, Schedule) or found.best.count == 0
                      or found.key.outcome.ending[0] == "time")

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
                self._batch, self._subsets = self._candidates()
                self._answers, self._asked = {}, 0
                self._done = not self._batch
        return None

    def record(self, task, result):
        self._answers[task.node] = result

    def _candidates(self):
        """The schedules of the next round, and how many of them keep one
        part alone: the current one with some deviations taken back, or
        one position lowered."""
        current = self.found.best
        count = current.count
        if self._lowering:
            return [Schedule(d if at != which else (d[0], 1) for at, d in enumerate(current.deviations))
                    for which, (_, position) in enumerate(current.deviations) if position > 1], 0
        size = -(-count // min(self._parts, count))
        chunks = [set(range(at, min(at + size, count))) for at in range(0, count, size)]
        every = set(range(count))
        alone = [current.without(every - chunk) for chunk in chunks] if len(chunks) > 2 else []
        # First-in first-out order's outcome is another one: not worth a run.
        cut = [schedule for schedule in (current.without(chunk) for chunk in chunks) if schedule.count]
        return alone + cut, len(alone)

    def _judge(self):
        """The round's answers are in: the first candidate that failed the
        same way becomes the schedule, or the next round cuts finer."""
        same = [(result.choices.schedule().key, index, result) for index, result in self._answers.items()
                if self._same(result)]
        kept = min(same, key=lambda entry: entry[:2])[1:] if same else None
        self._batch = []
        if kept is not None:
            index, result = kept
            self.found.best, self.found.result = result.choices.schedule(), result
            if not self._lowering:
                self._parts = 2 if index < self._subsets else max(self._parts - 1, 2)
            self._done = self.found.best.count == 0
        elif self._lowering:
            self._done = True
        elif self._parts >= self.found.best.count:
            self._lowering = True
        else:
            self._parts = min(self._parts * 2, self.found.best.count)

    def _same(self, result):
        return result.choices is not None and self.rules.key(result) == self.found.key

    def finish(self):
        """Says on found what shrinking did."""
        if self.found.best != self.start and isinstance(self.start, Schedule):
            self.found.shrunk_from = self.start
        self.found.shrink_runs = self.runs
