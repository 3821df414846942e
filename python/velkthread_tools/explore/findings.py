"""What an exploration found: each distinct outcome, how many schedules
gave it, and the shortest of them; and how the exploration went."""

from .schedules import FIFO, ran


class Found:
    """One outcome: count, the schedules that gave it; shortest, the
    shortest of them (schedules.Schedule.key); fifo, whether first-in
    first-out order gave it."""

    __slots__ = ("outcome", "count", "shortest", "fifo")

    def __init__(self, outcome):
        self.outcome = outcome
        self.count = 0
        self.shortest = None
        self.fifo = False


class Findings:
    """runs: the schedules run; distinct: how many of them differ; found:
    {Outcome: Found}; stopped: None, or why the exploration stopped before
    the end (a budget, an interruption)."""

    def __init__(self):
        self.runs = 0
        self.found = {}
        self.schedules = set()
        self.stopped = None

    def add(self, task, outcome, choices):
        schedule = ran(task, choices)
        self.runs += 1
        self.schedules.add(schedule.value)
        found = self.found.get(outcome)
        if found is None:
            found = self.found[outcome] = Found(outcome)
        found.count += 1
        if found.shortest is None or schedule.key < found.shortest.key:
            found.shortest = schedule
        if task is FIFO:
            found.fifo = True

    @property
    def distinct(self):
        return len(self.schedules)

    def outcomes(self):
        """The outcomes, first-in first-out order's first, then by their
        shortest schedules."""
        return sorted(self.found.values(), key=lambda found: (not found.fifo, found.shortest.key))

    def fifo_only(self):
        """Whether every schedule run gave first-in first-out order's outcome."""
        return all(found.fifo for found in self.found.values())
