"""Depth-first search of the tree of schedules, deepening its bound of
deviations one at a time, as CHESS's iterative context bounding does: every
schedule with one deviation, then every one with two, and so on, so that
the simplest schedule of a bug is found first, and the search that ends
has run every schedule the program has.

The program is deterministic under a schedule, so its schedules form a
tree: a run shows its choices and how many positions each had, and every
schedule that leaves the run's choices at one after its own last
deviation, once, is a child of it, one deviation more. The search walks
that tree with the children of a node made only as they are reached, so
that what it holds grows with the depth of the tree (a node's choices for
each level), never with its breadth. Pass B of the deepening runs each
schedule of B deviations, as a leaf; the nodes above them, of fewer, ran
in the passes before: their choices are kept from one pass to the next as
far as KEPT_CHOICES allows, and the others are run again (not counted as
schedules) to learn them. So a small program's tree is run once, and a
large one's costs a bounded memory and, in its passes, a few runs again
for every node that leads to leaves.

A sharded search (Part) walks the same tree in every part and runs a leaf
only in the part its deviations hash to; every part runs the nodes above
the leaves, to reach them.
"""

from .schedules import FIFO
from .strategy import WAIT, NotRepeatable, Task, number, plural

# The most choices kept, over all the nodes whose choices are kept for the
# next pass (some 10 bytes each).
KEPT_CHOICES = 2_000_000


class _Expansion:
    """A node whose children are being made: its schedule, its run's
    choices (those before `end`), and the next child's choice index and
    position."""

    __slots__ = ("schedule", "choices", "end", "index", "position")

    def __init__(self, schedule, choices, longest=None):
        self.schedule = schedule
        self.choices = choices
        self.end = len(choices) if longest is None else min(len(choices), longest)
        self.index = schedule.length
        self.position = 0

    def next_child(self):
        """The next child, or None once every one was made."""
        while self.index < self.end:
            self.position += 1
            if self.position < self.choices.branches(self.index):
                return self.schedule.then(self.index, self.position)
            self.index += 1
            self.position = 0
        return None

    def child_count(self):
        return self.choices.branching(self.schedule.length, self.end)


class DepthFirst:
    """most: the largest bound (None: deepen until the tree ends or the
    budget is spent); part: the Part of the search it runs; longest: the
    schedules it runs deviate only at choices before this index (None:
    anywhere), and least, the bound of its first pass (those below it are
    known to have run), as shrinking asks.

    As it goes: bound, the pass under way; full, the largest bound whose
    every schedule ran (-1 before the first pass ends); runs, the
    schedules it ran (its leaves); again, the runs of a node once more;
    enumerated, the leaves made so far, whichever part runs them; cut,
    the children of the pass's leaves, beyond its bound (known only for
    the leaves this part ran); unexpanded, the runs that did not end in
    time, whose choices, and so whose subtrees, are not known; deepest,
    the most deviations of a schedule it ran; complete, whether it ran
    every schedule the program has."""

    NAME = "depth-first"
    RANK = 1
    FOUND_BY = "the depth-first search"

    def __init__(self, most, part, longest=None, least=1):
        self.most = most
        self.part = part
        self.longest = longest
        self.least = least
        self.bound = 0
        self.full = -1
        self.runs = self.again = self.enumerated = self.cut = self.unexpanded = self.deepest = 0
        self.complete = False
        self._root = None
        self._stack = []
        self._pending = 0
        self._leaves = self._pass_runs = 0  # made, and run by this part, in the pass under way
        self._timed_out = set()  # the schedules whose runs did not end: left out of every later pass
        self._known = {}  # Schedule -> its run's Choices (None: it has no children), for the next passes
        self._known_choices = 0  # their choices, a node without children counting as one
        self._done = False

    @classmethod
    def add_options(cls, parser):
        parser.add_argument("--deviations", metavar="D", type=number,
                            help="the depth-first search alone, up to D deviations (by default it deepens with "
                                 "the others for as long as the budget allows)")

    @classmethod
    def chosen(cls, options, part):
        return cls(options.deviations, part) if options.deviations is not None else None

    def start(self, first):
        if first.choices is None:
            self.unexpanded = 1
            self._done = True
            return
        self._root = first.choices
        self.cut = _Expansion(FIFO, first.choices, self.longest).child_count()
        self._pass_over()

    def next(self):
        while not self._done:
            while self._stack:
                top = self._stack[-1]
                child = top.next_child()
                if child is None:
                    self._stack.pop()
                    continue
                if child.count < self.bound:
                    if child in self._timed_out:
                        continue
                    if child in self._known:
                        known = self._known[child]
                        if known is not None:
                            self._stack.append(_Expansion(child, known, self.longest))
                        continue
                    self._pending += 1
                    self.again += 1
                    return Task(child.value, self, owned=False, node=child)
                self.enumerated += 1
                self._leaves += 1
                if self.part.owns_text(child.text):
                    self._pending += 1
                    self.runs += 1
                    self._pass_runs += 1
                    self.deepest = max(self.deepest, child.count)
                    return Task(child.value, self, owned=True, node=child)
            if self._pending:
                return WAIT
            self._pass_over()
        return None

    def _pass_over(self):
        """The pass of the bound `bound` has ended (or none has begun): the
        next one begins, or the search ends."""
        self.full = self.bound
        # No leaf beyond this bound, as far as the runs that ended show: the
        # tree is run (whole, unless some of its runs did not end).
        if (self.part.parts == 1 and self.cut == 0) or (self.bound > 0 and self._leaves == 0):
            self.complete = self.unexpanded == 0
            self._done = True
            return
        if self.most is not None and self.bound >= self.most:
            self._done = True
            return
        self.bound = max(self.bound + 1, self.least)
        self.cut = self._leaves = self._pass_runs = 0
        self._stack = [_Expansion(FIFO, self._root, self.longest)]

    def record(self, task, result):
        self._pending -= 1
        schedule = task.node
        if result.choices is None:
            self.unexpanded += 1
            self._timed_out.add(schedule)
            return
        if not result.choices.follows(schedule):
            raise NotRepeatable(task.value, [(f"it made {plural(len(result.choices), 'choice')} that are not those of "
                                             "an earlier run under the same schedule", [])])
        expansion = _Expansion(schedule, result.choices, self.longest)
        children = expansion.child_count()
        if task.owned:
            self.cut += children
        else:
            self._stack.append(expansion)
        size = len(result.choices) if children else 1
        if self._known_choices + size <= KEPT_CHOICES:
            self._known[schedule] = result.choices if children else None
            self._known_choices += size

    def sentence(self):
        share = "" if self.part.parts == 1 else f" (part {self.part.number} of {self.part.parts} of them)"
        if self.complete:
            text = (f"depth-first: every schedule of the program{share}, {self.runs:,} besides first-in first-out "
                    f"order, with at most {plural(self.deepest, 'deviation')}")
        elif self.bound > self.full:
            within = (f"every schedule within {plural(self.full, 'deviation')}" if self.full > 0 else
                      "first-in first-out order")
            text = (f"depth-first: {within}{share}, and {self._pass_runs:,} of the schedules with "
                    f"{plural(self.bound, 'deviation')} (that pass was under way)")
        else:
            if self.full == 0:
                text = f"depth-first: first-in first-out order alone{share}"
            else:
                text = (f"depth-first: every schedule within {plural(self.full, 'deviation')}{share}, {self.runs:,} "
                        "besides first-in first-out order")
            if self.cut:
                text += (f"; at least {self.cut:,} more have more (--deviations {self.full + 1} explores "
                         "further)")
        if self.unexpanded:
            text += (f"; {plural(self.unexpanded, 'run')} did not end in time, so the schedules that follow "
                     f"{'its' if self.unexpanded == 1 else 'their'} choices were not run")
        if self.again:
            text += f"; {plural(self.again, 'run')} again of schedules with fewer deviations, to reach the others"
        return text

    def as_json(self):
        return {"strategy": self.NAME, "runs": self.runs, "runs_again": self.again, "complete": self.complete,
                "every_schedule_within": max(self.full, 0), "bound_under_way": self.bound if self.bound > self.full
                else None, "left_out_at_least": self.cut if not self.complete and self.bound == self.full else None,
                "did_not_end": self.unexpanded}

