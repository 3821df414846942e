"""First-in first-out order, the order the program runs in without a
schedule: run first, and twice. Its outcome is the one a student sees
every time; its choices are the root of the depth-first search, and its
length and threads size PCT's runs. Run twice under the same schedule, a
program must do the same thing twice; one that does not (it prints an
address, reads the time) is said to, and its differences are not taken
for what the schedule does."""

from .schedules import FIFO
from .strategy import WAIT, Task


class FirstInFirstOut:
    NAME = "first-in first-out"
    RANK = 0
    FOUND_BY = "first-in first-out order"
    FRESH = True  # each run a process of its own from exec on: what differs from one start to the next shows

    def __init__(self, part):
        self.part = part
        self.asked = 0
        self.results = []  # in the order of the runs, whichever ended first
        self._results = [None, None]
        self.complete = False

    @classmethod
    def add_options(cls, parser):
        pass

    @classmethod
    def chosen(cls, options, part):
        return cls(part)  # always: every search starts from it

    def start(self, first):
        pass

    def next(self):
        if self.asked < 2:
            self.asked += 1
            # The first run is a schedule of the search, in every part of a
            # sharded one (each walks the tree from it); the second only
            # checks it.
            return Task(FIFO.value, self, owned=self.asked == 1, node=self.asked - 1)
        return WAIT if len(self.results) < 2 else None

    def record(self, task, result):
        self._results[task.node] = result
        self.results = [each for each in self._results if each is not None]

    @property
    def first(self):
        """The Result of its first run (None until it came)."""
        return self.results[0] if self.results else None

    def sentence(self):
        return "first-in first-out order, twice"

    def as_json(self):
        return {"strategy": self.NAME, "runs": len(self.results)}
