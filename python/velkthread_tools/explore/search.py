"""The strategies of one exploration as one source of Tasks: first-in
first-out order first, twice, then the others in turn, one Task each.

By default (no strategy named on the command line) the others are the
depth-first search, deepening for as long as the budget lasts, and PCT and
random runs beside it, each allowed HEAD runs and then one for each leaf
the depth-first search has made (whichever part of a sharded search runs
it): the deep bugs that random choices find fast are looked for from the
start, and the shallow ones depth-first finds first are not starved. The
counts depend on the tree alone, so the parts of a sharded search agree on
them. Once the depth-first search has run the whole tree, the search ends.
"""

from .strategy import WAIT

# The runs PCT and random runs each have before the depth-first search has
# made any leaf, and the runs each is given for every leaf it makes.
HEAD = 20
PER_LEAF = 1


class Search:
    """fifo: the FirstInFirstOut strategy; others: the strategies that
    follow it; depth_first: the DepthFirst among them whose leaves pace the
    companions (PCT and random runs without a count of their own), if any;
    first_ran(results): called with first-in first-out order's two Results
    once both came, before any other strategy starts (it may raise to end
    the search)."""

    def __init__(self, fifo, others, depth_first=None, companions=(), first_ran=None):
        self.fifo = fifo
        self.others = list(others)
        self.depth_first = depth_first
        self.companions = list(companions)
        self.first_ran = first_ran
        self.started = False
        self.halted = False  # by first_ran: nothing after first-in first-out order
        self._others = Together(others)

    @property
    def budgeted(self):
        """Whether the budget counts from here: first-in first-out order's
        two runs are made whatever it is, since every report stands on
        them."""
        return self.fifo.asked >= 2

    @property
    def part(self):
        return self.fifo.part

    @property
    def strategies(self):
        return [self.fifo] + self.others

    @property
    def complete(self):
        """Whether every schedule of the program was run."""
        return any(strategy.complete for strategy in self.others)

    def next(self):
        if self.halted:
            return None
        if not self.started:
            task = self.fifo.next()
            if task is not None:
                return task
            self.started = True
            for strategy in self.others:
                strategy.start(self.fifo.first)
        if self.depth_first is not None:
            for companion in self.companions:
                companion.limit = HEAD + PER_LEAF * self.depth_first.enumerated
        return self._others.next()

    def record(self, task, result):
        task.strategy.record(task, result)
        if task.strategy is self.fifo and len(self.fifo.results) == 2 and self.first_ran is not None:
            self.halted = not self.first_ran(self.fifo.results)


class Together:
    """Sources of Tasks run side by side (the shrinking of every failing
    outcome), one Task from each in turn."""

    def __init__(self, sources):
        self.sources = list(sources)
        self._turn = 0

    def next(self):
        waiting = False
        for _ in range(len(self.sources)):
            source = self.sources[self._turn]
            self._turn = (self._turn + 1) % len(self.sources)
            task = source.next()
            if task is WAIT:
                waiting = True
            elif task is not None:
                return task
        return WAIT if waiting else None

    def record(self, task, result):
        task.strategy.record(task, result)
