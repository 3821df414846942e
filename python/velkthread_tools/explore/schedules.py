"""Schedules, as the explorer writes them, and the choices a run made.

Under a schedule the library makes a choice at every choice point where
there is one (lib/schedule.h): at a pick, when more than one context is
ready, which of them runs (position 0 the oldest ready, 1 the next, ...);
at a switch point, when a thread returns from a library call that did not
give up the processor and something else is ready, whether it keeps the
processor (0) or is set aside (1) to the tail of the ready queue. The
form PREEMPT names the position to take at each choice, in order, and
takes 0 after its list, so "preempt:" is first-in first-out order: a
schedule is written without the zeros at its end.

A deviation is a choice of any position but 0: a context run other than
the oldest ready one, or a thread set aside. The explorer keeps a schedule
as its deviations alone, (index of the choice, position) in order, since
most of its positions are 0: its size grows with its deviations, not with
the length of the run.
"""

import os
from array import array
from itertools import compress

# The forms of VELKTHREAD_SCHEDULE the explorer gives (lib/schedule.cpp).
PREEMPT = "preempt:"
PREEMPT_RANDOM = "preempt-random:"
PCT = "pct:"

# The two kinds of choice point, as a run's choices record them.
PICK, SWITCH = ord("p"), ord("s")

# The longest value the explorer puts in the environment: the kernel takes
# no string of more than 32 pages there (MAX_ARG_STRLEN). A longer list
# goes through a file (as_file).
MOST_IN_ENVIRONMENT = 100_000

# The most deviations parsed() makes of a value: a longer schedule is run
# as it is given.
MOST_PARSED = 100_000

# A run of this many equal positions or more is written in the run-length
# form, POSITION*COUNT.
RUN_LENGTH = 4


class Choices:
    """The choices one run made, in order: kinds (PICK or SWITCH), widths
    (how many positions there were: the ready contexts of a pick, 2 at a
    switch point) and positions (the one taken), one entry each."""

    __slots__ = ("kinds", "widths", "positions")

    def __init__(self):
        self.kinds = bytearray()
        self.widths = array("I")
        self.positions = array("I")

    @classmethod
    def of(cls, kinds, widths, positions):
        """The choices a run's record holds (run_record.py's arrays): of a
        run killed as it wrote one, the entries it wrote whole."""
        choices = cls()
        count = min(len(kinds), len(widths), len(positions))
        choices.kinds = bytearray(kinds[:count])
        choices.widths = widths[:count] if len(widths) > count else widths
        choices.positions = positions[:count] if len(positions) > count else positions
        return choices

    def add(self, kind, width, position):
        self.kinds.append(kind)
        self.widths.append(width)
        self.positions.append(position)

    def __len__(self):
        return len(self.positions)

    def __eq__(self, other):
        return (isinstance(other, Choices) and self.kinds == other.kinds and self.widths == other.widths
                and self.positions == other.positions)

    def branches(self, index):
        """How many positions the explorer tries at choice index. A pick
        just after a thread was set aside leaves out the last position,
        that thread itself: running it again leaves everything as keeping
        it would have (bar the trace's "set aside"), which the schedule
        with 0 at the switch point already runs."""
        width = self.widths[index]
        if (self.kinds[index] == PICK and index > 0 and self.kinds[index - 1] == SWITCH
                and self.positions[index - 1] == 1):
            return width - 1
        return width

    def branching(self, start, end):
        """How many schedules branch off at the choices from start to end:
        branches(index) - 1, summed over them."""
        if start >= end:
            return 0
        total = sum(self.widths[start:end]) - (end - start)
        kinds, positions = self.kinds, self.positions
        first = max(start, 1)
        # The picks after a thread set aside (a 1 at a switch point), which
        # leave one position out: found among the few choices that deviate.
        for index in compress(range(first, end), positions[first - 1:end - 1]):
            if positions[index - 1] == 1 and kinds[index - 1] == SWITCH and kinds[index] == PICK:
                total -= 1
        return total

    def schedule(self):
        """The schedule that makes these choices again."""
        positions = self.positions
        return Schedule([(index, positions[index]) for index in compress(range(len(positions)), positions)])

    def follows(self, schedule):
        """Whether these choices are the ones schedule names: a run under it
        made at least as many choices as it names, each as it names it."""
        positions = self.positions
        if schedule.length > len(positions):
            return False
        at = 0
        for index, position in schedule.deviations:
            if positions[index] != position or any(positions[at:index]):
                return False
            at = index + 1
        return not any(positions[at:schedule.length])


class Schedule:
    """A schedule of the PREEMPT form, as its deviations: (index, position)
    pairs in the order of their choices."""

    __slots__ = ("deviations", "_hash", "_value")

    def __init__(self, deviations=()):
        self.deviations = tuple(deviations)
        self._hash = None
        self._value = None

    @property
    def length(self):
        """How many choices it names: up to its last deviation."""
        return self.deviations[-1][0] + 1 if self.deviations else 0

    @property
    def count(self):
        return len(self.deviations)

    @property
    def key(self):
        """Simpler first: fewer deviations, then fewer choices named, then
        the deviations themselves, so that the simplest is one schedule."""
        return (len(self.deviations), self.length, self.deviations)

    def positions(self):
        """Every position it names, in order."""
        positions = [0] * self.length
        for index, position in self.deviations:
            positions[index] = position
        return positions

    def then(self, index, position):
        """This schedule with one more deviation, at a choice after its own."""
        return Schedule(self.deviations + ((index, position),))

    @property
    def text(self):
        """Its deviations as text, INDEX:POSITION each: what tells it apart
        from every other schedule, however long its runs are."""
        return ",".join(f"{index}:{position}" for index, position in self.deviations)

    @property
    def value(self):
        """As VELKTHREAD_SCHEDULE takes it."""
        if self._value is None:
            self._value = PREEMPT + _written(self.deviations)
            if self.count <= MOST_PARSED:
                _remember(self)
        return self._value

    def __eq__(self, other):
        return isinstance(other, Schedule) and self.deviations == other.deviations

    def __hash__(self):
        if self._hash is None:
            self._hash = hash(self.deviations)
        return self._hash


FIFO = Schedule()


# The Schedules whose values were written lately, by value: the explorer
# writes a schedule's value to ask for its run, and parses it again where
# it gathers the runs that branch from one parent. At most LATELY.
_lately = {}
LATELY = 4096


def _remember(schedule):
    if len(_lately) >= LATELY:
        del _lately[next(iter(_lately))]
    _lately[schedule._value] = schedule


def parsed(value):
    """The Schedule a VELKTHREAD_SCHEDULE value of the PREEMPT form names
    (its list in the value, not in a file), else None."""
    known = _lately.get(value)
    if known is not None:
        return known
    if not value.startswith(PREEMPT) or value.startswith(PREEMPT + "@"):
        return None
    deviations = []
    index = 0
    for item in value[len(PREEMPT):].split(",") if value != PREEMPT else ():
        position, _, count = item.partition("*")
        if not position.isdigit() or not (count.isdigit() if count else True):
            return None
        position, count = int(position), int(count) if count else 1
        if count == 0 or (position and len(deviations) + count > MOST_PARSED):
            return None
        if position:
            deviations += [(at, position) for at in range(index, index + count)]
        index += count
    return Schedule(deviations)


def _written(deviations):
    """The positions a schedule's deviations name, as the library reads
    them: comma-separated, a run of RUN_LENGTH or more equal positions as
    POSITION*COUNT. The zeros between deviations are such runs, and so are
    deviations of one position at choices in a row."""
    items = []
    at = 0
    first = 0
    while first < len(deviations):
        index, position = deviations[first]
        _add_run(items, "0", index - at)
        end = first + 1
        while end < len(deviations) and deviations[end] == (index + end - first, position):
            end += 1
        _add_run(items, str(position), end - first)
        at = index + end - first
        first = end
    return ",".join(items)


def _add_run(items, position, count):
    if count >= RUN_LENGTH:
        items.append(f"{position}*{count}")
    elif count > 0:
        items += [position] * count


def as_file(value, folder):
    """The value to give VELKTHREAD_SCHEDULE: value itself, or, when it is
    too long for the environment, the library's file form, its list
    written to a file in folder (an absolute path), which must stay there
    while the run lasts."""
    if len(value) <= MOST_IN_ENVIRONMENT:
        return value
    prefix, _, rest = value.partition(":")
    path = os.path.join(folder, "schedule")
    with open(path, "w", encoding="ascii") as file:
        file.write(rest)
    return f"{prefix}:@{path}"
