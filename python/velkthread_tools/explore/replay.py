"""Replay: the schedules the user gives (--replay SCHEDULE, any value of
VELKTHREAD_SCHEDULE), each run once as a schedule of the search: a failing
one is shrunk and explained like any schedule the search finds."""

from .strategy import Task, plural


class Replay:
    NAME = "replay"
    RANK = 2
    FOUND_BY = "the schedule given"

    def __init__(self, values, part):
        self.values = values
        self.part = part
        self.index = 0
        self.runs = 0
        self.complete = False

    @classmethod
    def add_options(cls, parser):
        parser.add_argument("--replay", metavar="SCHEDULE", action="append",
                            help="run this schedule (VELKTHREAD_SCHEDULE's value, as explore prints it); may be "
                                 "given more than once")

    @classmethod
    def chosen(cls, options, part):
        return cls(options.replay, part) if options.replay else None

    def start(self, first):
        pass

    def next(self):
        while self.index < len(self.values):
            index = self.index
            self.index += 1
            if self.part.owns_index(index):
                self.runs += 1
                return Task(self.values[index], self, node=index)
        return None

    def record(self, task, result):
        pass

    def sentence(self):
        return f"replay: {plural(self.runs, 'schedule')} given"

    def as_json(self):
        return {"strategy": self.NAME, "runs": self.runs, "schedules": list(self.values)}
