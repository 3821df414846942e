"""What a schedule strategy is: one way of choosing the schedules to run,
behind one interface, so that the search, the shrinking and the checks
drive every strategy alike and a new one is one more small file.

A run is a schedule in, a Result out (outcome.py): its outcome, what it
printed and the choices it made. A strategy proposes runs as Tasks and
learns from what came of them; it never runs anything itself, so it does
not care how a run is made.

A strategy is a class with:
  NAME                  how the report, --json and --list-runs name it;
  RANK                  of several strategies that ran one schedule, the
                        one of the lowest RANK is named as having found it;
  FOUND_BY              how the report says it found a schedule;
  add_options(parser)   (a class method) the options of its own;
  chosen(options, part) (a class method) the strategy the command line
                        asks for, or None when it does not name it; part
                        is the Part of a sharded search (or Part.WHOLE);
  start(first)          called once, before its first next(): the Result
                        of the first-in first-out run;
  next()                the next Task, WAIT while it must see results of
                        its Tasks under way first, or None once it has
                        nothing more to run;
  record(task, result)  what came of one of its Tasks (a Result);
  sentence()            what it ran, in words, for the report;
  as_json()             the same, as a table, for --json;
  complete              whether it ran every schedule the program has (only
                        the depth-first search can ever say so).
"""

import argparse
import zlib
from collections import namedtuple

# What next() returns while a strategy waits for results.
WAIT = "wait"


class Task:
    """A run a strategy asks for: value, VELKTHREAD_SCHEDULE's value;
    strategy, the one that asked; owned, whether it is one of the
    schedules the search counts as its own (False for a schedule run once
    more, only to learn its choices again, and for a check); node, what
    the strategy keeps with it; explain, whether the run is to say in
    words where it leaves first-in first-out order."""

    __slots__ = ("value", "strategy", "owned", "node", "explain")

    def __init__(self, value, strategy, owned=True, node=None, explain=False):
        self.value = value
        self.strategy = strategy
        self.owned = owned
        self.node = node
        self.explain = explain


class NotRepeatable(Exception):
    """A run that did not do what an earlier run under the same schedule
    did: the program does not run the same way each time, so what its
    schedules do cannot be told. value: the schedule; what: what differed,
    in words (a sentence, then any lines that show it)."""

    def __init__(self, value, what):
        super().__init__(what)
        self.value = value
        self.what = what


class Part(namedtuple("Part", "number parts")):
    """The part of a search that --shard K/N runs: number K from 1, of N.
    Every part computes the same search; each runs the schedules that fall
    to it (owns), and all of them together run each schedule once."""

    def owns_index(self, index):
        """Whether the part runs the index-th run (from 0) of a strategy
        that numbers its runs."""
        return index % self.parts == self.number - 1

    def owns_text(self, text):
        """Whether the part runs the schedule written as text (a hash that
        every part computes alike, wherever it runs)."""
        return zlib.crc32(text.encode()) % self.parts == self.number - 1


Part.WHOLE = Part(1, 1)


def plural(count, word, words=None):
    """"1 run", "2 runs"."""
    return f"{count:,} {word if count == 1 else (words or word + 's')}"


def number(text):
    """A count given on the command line (an argparse type): 0 or more."""
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    return int(text)


def positive(text):
    """A count given on the command line: 1 or more."""
    value = number(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value
