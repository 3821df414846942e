"""Schedules, as the explorer writes them and searches them.

A run of a program makes a pick each time the scheduler takes a context off
the ready queue. A pick where more than one context is ready is a choice,
and a schedule is the position taken at each choice, in order (0 the
oldest ready context, 1 the next, ...), as VELKTHREAD_SCHEDULE's replay
form names it: replay:0,2,1. First-in first-out order takes position 0 at
every choice; the choices after a schedule's last position are taken that
way, so a schedule is written without trailing zeros, and first-in
first-out order is the empty schedule, "replay:".

A deviation is a choice that takes any position but 0: it runs a context
other than the oldest ready one. A schedule's deviations are its non-zero
positions. The program is deterministic for a given schedule (the library
makes every other decision the same way every time), so the schedules of
a program form a tree: a run under a schedule shows its choices, how many
contexts were ready at each, and every schedule that differs from it
first at one of the choices after its own last deviation is a child of
it, one deviation more. Exhaustive explores that tree depth first down to
a bound of deviations, each schedule exactly once.
"""

from ..errors import ToolError
from ..names import printable

REPLAY = "replay:"
RANDOM = "random:"


def trimmed(positions):
    """positions without the zeros at their end (first-in first-out there)."""
    positions = tuple(positions)
    end = len(positions)
    while end > 0 and positions[end - 1] == 0:
        end -= 1
    return positions[:end]


class Schedule:
    """A replay schedule: positions, without trailing zeros."""

    __slots__ = ("positions",)

    def __init__(self, positions):
        self.positions = trimmed(positions)

    @property
    def deviations(self):
        return sum(1 for position in self.positions if position != 0)

    @property
    def value(self):
        """As VELKTHREAD_SCHEDULE takes it."""
        return REPLAY + ",".join(map(str, self.positions))

    @property
    def key(self):
        """Shorter first: fewer deviations, then fewer choices named, then
        the positions themselves, so that the shortest is one schedule."""
        return (self.deviations, len(self.positions), self.positions)

    def __eq__(self, other):
        return isinstance(other, Schedule) and self.positions == other.positions

    def __hash__(self):
        return hash(self.positions)


class Seeded:
    """A random schedule, random:SEED: what it chose is known only from its
    run's log."""

    __slots__ = ("seed",)

    def __init__(self, seed):
        self.seed = seed

    @property
    def value(self):
        return f"{RANDOM}{self.seed}"

    @property
    def key(self):
        # After every replay schedule: a seed says nothing of its length.
        return (float("inf"), 0, self.seed)


FIFO = Schedule(())


def ran(task, choices):
    """The schedule a run followed: read from its choices (ready, position)
    where the log has them, else the one it was given."""
    return Schedule(position for _, position in choices) if choices is not None else task


class Exhaustive:
    """Every schedule with at most `bound` deviations, depth first, from
    first-in first-out order.

    cut: the schedules the bound left out, each the first schedule of a
    subtree not explored (so at least that many were left out); unexpanded:
    the runs that did not end, whose choices, and so whose children, are
    not known."""

    def __init__(self, bound):
        self.bound = bound
        self.waiting = [FIFO]
        self.cut = 0
        self.unexpanded = 0
        self.total = None  # not known before the end

    def next(self):
        return self.waiting.pop()

    def __len__(self):
        return len(self.waiting)

    def record(self, task, choices):
        """The run under task (a Schedule) made these choices, (ready,
        position) each, or did not end (None)."""
        if choices is None:
            self.unexpanded += 1
            return
        given = task.positions
        if len(choices) < len(given) or any(choices[i][1] != given[i] for i in range(len(given))):
            raise ToolError(f"the program did not make the same choices twice: under VELKTHREAD_SCHEDULE="
                            f"{printable(task.value)} it made {len(choices)}, where an earlier run made at least "
                            f"{len(given)}; it does not run the same way each time (it may read the time, a random "
                            "number or its input), so its schedules cannot be explored")
        deviations = task.deviations
        children = []
        for choice in range(len(given), len(choices)):
            alternatives = choices[choice][0] - 1
            if deviations >= self.bound:
                self.cut += alternatives
                continue
            prefix = given + (0,) * (choice - len(given))
            children += [Schedule(prefix + (position,)) for position in range(1, alternatives + 1)]
        # The earliest choice's lowest position comes off the stack first.
        self.waiting += reversed(children)


class Randomly:
    """First-in first-out order, then `count` random schedules, random:SEED
    for SEED = seed, seed + 1, ..."""

    def __init__(self, count, seed):
        self.waiting = [Seeded(seed + number) for number in reversed(range(count))] + [FIFO]
        self.total = count + 1
        self.cut = 0
        self.unexpanded = 0

    def next(self):
        return self.waiting.pop()

    def __len__(self):
        return len(self.waiting)

    def record(self, task, choices):
        pass
