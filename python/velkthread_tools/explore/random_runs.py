"""Random runs: at every choice point a choice drawn at random by the
library (preempt-random:SEED), the same SEED giving the same run. Cheap,
and with no bound of deviations, so it reaches bugs deep in a run that a
search of few deviations does not; what it finds is shrunk afterwards."""

from .numbered import Numbered
from .schedules import PREEMPT_RANDOM
from .strategy import plural, positive


class RandomRuns(Numbered):
    NAME = "random"
    RANK = 4
    FOUND_BY = "a random run"

    @classmethod
    def add_options(cls, parser):
        parser.add_argument("--random", metavar="N", type=positive,
                            help=f"N random runs ({PREEMPT_RANDOM}SEED, the seeds from --seed on)")

    @classmethod
    def chosen(cls, options, part):
        return cls(options.random, options.seed, part) if options.random is not None else None

    def start(self, first):
        pass

    def value(self, index, seed):
        return f"{PREEMPT_RANDOM}{seed}"

    def sentence(self):
        return f"random: {plural(self.runs, 'run')} ({PREEMPT_RANDOM}SEED for {self.seeds()})"

    def as_json(self):
        return {"strategy": self.NAME, "runs": self.runs, "first_seed": self.seed, "seeds": self.index}
