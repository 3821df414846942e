"""What the strategies that number their runs share (PCT, random): run N
of the search is the N-th of the strategy's, from 0, and a sharded search
runs it in the part N falls to, so that the parts together run runs 0 to
count - 1 once each."""

import copy

from .strategy import Task

# Seeds are taken modulo 2^64, the library's range.
SEEDS = 1 << 64


class Numbered:
    """count: how many runs (None: as many as the search's `limit`, which
    the search raises as it goes); seed: the first run's seed; part: the
    Part of the search. index: the number of the next run; runs: the runs
    this part made."""

    def __init__(self, count, seed, part):
        self.count = count
        self.seed = seed
        self.part = part
        self.index = 0
        self.runs = 0
        self.limit = count
        self.complete = False

    def next(self):
        """The next run of this part, below count and limit; else None."""
        while self.limit is not None and self.index < self.limit:
            index = self.index
            self.index += 1
            if self.part.owns_index(index):
                self.runs += 1
                return Task(self.value(index, (self.seed + index) % SEEDS), self, node=index)
        return None

    def continued(self, runs):
        """A copy that makes the `runs` runs after this one's (in its part),
        counted apart from it."""
        other = copy.copy(self)
        other.limit = self.index + runs * self.part.parts
        other.runs = 0
        other.forget()
        return other

    def forget(self):
        """Clears what a copy must count afresh (continued)."""

    def value(self, index, seed):
        """The schedule of run index, seeded with seed."""
        raise NotImplementedError

    def record(self, task, result):
        pass

    def seeds(self):
        """The seeds run, in words."""
        last = (self.seed + self.index - 1) % SEEDS
        every = "" if self.part.parts == 1 else f", those of part {self.part.number} of {self.part.parts}"
        return f"seeds {self.seed} to {last}{every}" if self.index > 1 else f"seed {self.seed}"
