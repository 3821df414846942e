"""PCT, probabilistic concurrency testing (Burckhardt, Kothari, Musuvathi
and Nagarakatte, ASPLOS 2010): the library gives the threads random
priorities, runs the highest ready one at every choice point, and lowers
the running thread's priority at DEPTH - 1 choice points drawn at random
among the first STEPS (pct:SEED,DEPTH,STEPS). A bug of depth d (d orderings
of events that must all hold) among n threads and k steps is found by one
run of depth d with probability at least 1/(n k^(d-1)), whatever the
program: the report states that bound for the runs made.

n and k are taken from the first-in first-out run: the threads it made
(and the main thread), and its choice points; a run with more steps than
that is bounded by the same figures only for a bug within its first k."""

from .numbered import Numbered
from .schedules import PCT
from .strategy import plural, positive

# Without --pct-depth the runs take the depths 1 to DEFAULT_DEPTHS in turn.
DEFAULT_DEPTHS = 3


class Pct(Numbered):
    NAME = "PCT"
    RANK = 3
    FOUND_BY = "a PCT run"

    def __init__(self, count, depth, seed, part):
        super().__init__(count, seed, part)
        self.depth = depth
        self.threads = self.steps = 1
        self.by_depth = {}

    @classmethod
    def add_options(cls, parser):
        parser.add_argument("--pct", metavar="N", type=positive,
                            help=f"N PCT runs ({PCT}SEED,DEPTH,STEPS, the seeds from --seed on)")
        parser.add_argument("--pct-depth", metavar="D", type=positive,
                            help=f"the depth of every PCT run (by default the runs take 1 to {DEFAULT_DEPTHS} in "
                                 "turn)")

    @classmethod
    def chosen(cls, options, part):
        return cls(options.pct, options.pct_depth, options.seed, part) if options.pct is not None else None

    def start(self, first):
        if first.choices is not None:
            self.steps = max(len(first.choices), 1)
        self.threads = first.threads + 1

    def forget(self):
        self.by_depth = {}

    def depth_of(self, index):
        """Run index's depth: at most one change point for each step."""
        return min(self.depth or 1 + index % DEFAULT_DEPTHS, self.steps + 1)

    def value(self, index, seed):
        depth = self.depth_of(index)
        self.by_depth[depth] = self.by_depth.get(depth, 0) + 1
        return f"{PCT}{seed},{depth},{self.steps}"

    def bound(self, depth):
        """The paper's bound: one run of this depth finds a bug of it with
        probability at least 1 / (n k^(d-1)); its denominator."""
        return self.threads * self.steps ** (depth - 1)

    def sentence(self):
        n, k = self.threads, self.steps
        depths = (f"of depth {self.depth}" if self.depth else
                  f"of depths 1 to {min(DEFAULT_DEPTHS, k + 1)} in turn")
        text = (f"PCT: {plural(self.runs, 'run')} ({PCT}SEED,DEPTH,{k} for {self.seeds()}), {depths}; among "
                f"{plural(n, 'thread')} (the main thread with them) and {plural(k, 'step')} (first-in first-out "
                "order's choices), one run of depth d finds a bug of depth d with probability at least "
                "1/(n k^(d-1))")
        found = [f"of depth {depth} at least {_percent(self.probability(depth))}" for depth in sorted(self.by_depth)]
        return text + (", so these find one " + ", ".join(found) if found else "")

    def probability(self, depth):
        """That these runs find a bug of this depth, at least."""
        return 1 - (1 - 1 / self.bound(depth)) ** self.by_depth.get(depth, 0)

    def as_json(self):
        return {"strategy": self.NAME, "runs": self.runs, "first_seed": self.seed, "seeds": self.index,
                "threads": self.threads, "steps": self.steps,
                "depths": [{"depth": depth, "runs": runs, "one_run_at_least": f"1/{self.bound(depth)}",
                            "probability_at_least": self.probability(depth)}
                           for depth, runs in sorted(self.by_depth.items())]}


def _percent(probability):
    """A probability as a percentage, never rounded up to a bound it does
    not reach."""
    percent = probability * 100
    if percent >= 99.9:
        return "99.9 %"  # a bound: never "100 %", which no count of runs reaches
    if percent >= 1:
        return f"{int(percent * 10) / 10:g} %"
    return f"{percent:.2g} %"
