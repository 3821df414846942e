"""Where a run left first-in first-out order, in the program's own words:
one sentence per deviation, the same for the explorer's report, annotate,
the picture and the page.

A run's choices are, in the order of its log, the picks among more than
one ready context ("pick" with ready > 1) and, under a schedule that sets
contexts aside, the set-aside points where a context was ready ("switch
point"): their positions, in order, are the run's schedule (the items of
its preempt: list; of its replay: list for a run that sets nothing aside).
A deviation is a choice of any position but 0: a pick of a ready context
other than the oldest ("the scheduler ran bob(0), not the oldest ready,
alice(0)"), or a context set aside ("alice(0) set aside after
thread_unlock"). The words are the model's (model.ran_instead,
model.set_aside_after), as events.py explains those events.
"""

from collections import namedtuple

from .log import Log
from .names import printable
from .symbols import Symbols
from .view.replay import Replay

# choice: the choice's index, from 0 (None where the log lost its oldest
# events, which held the choices before); step: the event it is, counted
# from 1 as every tool counts steps; sentence: its words.
Deviation = namedtuple("Deviation", "choice step sentence")


class Deviations:
    """The deviations of a run, gathered as its log streams through a
    Replay (view/replay.py): add(event) after each event is applied; found,
    the Deviations so far, in order."""

    def __init__(self, replay):
        self.replay = replay
        self.found = []
        self.choices = 0  # made so far
        self.known = replay.log.complete  # whether choices counts them all

    def add(self, event):
        kind = event.kind
        if kind == "pick" and event.args["ready"] > 1:
            self.choices += 1
            if event.args["position"] != 0:
                self._found(event)
        elif kind == "switch point":
            self.choices += 1
        elif kind == "set aside":
            self._found(event)

    def _found(self, event):
        choice = self.choices - 1 if self.known else None
        self.found.append(Deviation(choice, event.index, self.replay.explain(event)))


# The longest value of VELKTHREAD_SCHEDULE shown whole (a position list
# can run to megabytes).
SHOWN_VALUE = 160


def schedule_words(value):
    """Which schedule a run ran under, from VELKTHREAD_SCHEDULE's value as
    its log has it ("" for none)."""
    if not value:
        return "first-in first-out order (VELKTHREAD_SCHEDULE unset)"
    shown = printable(value)
    if len(shown) > SHOWN_VALUE:
        shown = f"{shown[:SHOWN_VALUE - 20]}... ({len(value)} characters)"
    return f"VELKTHREAD_SCHEDULE={shown}"


def summary(value, found, marked=""):
    """What a run's deviations come to, in a line that a list of them
    follows: None for a run under no schedule; found: its Deviations;
    marked: how a picture marks each."""
    if not value:
        return None
    if not found:
        return "the run did not leave first-in first-out order"
    count = f"{len(found)} deviation{'s' if len(found) != 1 else ''}"
    return f"where the run left first-in first-out order ({count}{marked}):"


def choice_words(deviation):
    """A deviation as a line of a list: "choice 3: ..." (choices counted
    from 1)."""
    if deviation.choice is None:
        return deviation.sentence
    return f"choice {deviation.choice + 1}: {deviation.sentence}"


def read(log, symbols):
    """The deviations of the run whose log is open: a list of Deviation
    (choice, step, sentence), in the run's order.

    log: a log.Log; symbols: its symbols.Symbols (threads are named from
    them, entry(arg), as every tool names them). A log that cannot be read
    raises the LogError or VocabularyError every reader does."""
    replay = Replay(log, symbols)
    deviations = Deviations(replay)
    for _, event in replay.records(slices=False):
        if event is not None:
            deviations.add(event)
    return deviations.found


def in_log(path, warn=None, name=None):
    """read() for the log at path (name: how a message calls it, by default
    its path), with the names of the modules it lists; warn(text) is told
    what of them cannot be read (by default nothing is)."""
    with Log(path, name) as log:
        symbols = Symbols(log.modules, log.vocabulary.sizes, warn or (lambda text: None))
        try:
            return read(log, symbols)
        finally:
            symbols.close()
