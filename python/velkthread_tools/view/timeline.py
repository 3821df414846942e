"""What a timeline picture of a run draws, gathered as the log streams: for
each context its turns and waits, the locks it holds, and what it did at
each event; the arrows where one context makes a blocked or sleeping one
ready (a lock handed on, a signal); the fatal errors.

Steps count the events read, from 1: the state after event N starts at
step N. Everything is kept in flat arrays of integers, and each text once
(labels), so that a run of millions of events costs little memory.
"""

from array import array

from ..model import MAIN, SCHEDULER, doing

# The states drawn as a wait, in the order of the legend.
WAITS = ("ready", "blocked", "sleeping", "waiting_all")
WHAT = ("running",) + WAITS

# How an event's mark is drawn: as any event, as a lost signal, as the
# fatal error that ended the process.
PLAIN, LOST, ERROR = 0, 1, 2
# The arrows' kinds.
HAND_OFF, WAKE = 0, 1

# Which events' labels a crowded lane keeps first (lower first): what ended
# the process, a signal lost, then what passes a lock or wakes a thread,
# then what takes, leaves or waits for one; any other kind comes last.
_RANKS = {"error": 0, "lost signal": 1, "signal": 2, "hand-off": 2, "take": 3, "release": 3, "unlock free": 3,
          "block": 3, "sleep": 3, "waitall returns": 3}
LAST_RANK = 4

# The argument types whose names an event's label shows, and the integer
# arguments it leaves out (bytes of output: no part of what the call did).
_NAMED = ("lock", "cond")
_UNSHOWN = ("unflushed",)


class Texts:
    """Each text once: index(text) is its place in texts."""

    def __init__(self):
        self.texts = []
        self._index = {}

    def index(self, text):
        found = self._index.get(text)
        if found is None:
            found = self._index[text] = len(self.texts)
            self.texts.append(text)
        return found


class Timeline:
    """What the picture draws. After close():

    marks: {context number: array of (what, first, last, label)}: what an
        index into WHAT, from step first to step last, label the index of
        what a wait is on (its lock's or condition's name; 0 for none).
    holds: {context number: array of (slot, first, last, label)}: a lock
        held from first to last, named by label, in the slot'th band of
        the lane (a lock held while others are gets a band of its own).
    slots: {context number: the bands its lane needs}.
    doings: {context number: array of (step, label, style, rank)}: each
        event the context did that its lane names, label its words (the
        event's kind and what it acted on: "take A"), style PLAIN, LOST or
        ERROR, rank how much its label matters (0 most).
    arrows: array of (kind, source, target, step), kind HAND_OFF or WAKE.
    errors: [(step, context number, explanation, printed text)].
    lost_signals: how many signals found nobody asleep.
    waitall_result: what thread_waitall returned last, or None.
    deviations: the deviations.Deviations gathered (None without one), and
    deviation_marks: array of (step, context number, index into its found)
        for each: a pick at the start of the turn it gave (the run after
        it), a context set aside where it is.
    labels: the Texts the indices above name ("" first).
    """

    def __init__(self, vocabulary, deviations=None):
        self.marks = {}
        self.holds = {}
        self.slots = {}
        self.doings = {}
        self.arrows = array("q")
        self.errors = []
        self.lost_signals = 0
        self.waitall_result = None
        self.deviations = deviations
        self.deviation_marks = array("q")
        self._picked = None  # the index of a pick that deviated, until its run
        self.labels = Texts()
        self.labels.index("")
        self._since = {}  # context number -> (state, first step, label) of its open wait
        self._turns = {}  # context number -> first step of its open turn
        self._held = {}  # context number -> {lock: (slot, first step)} of the locks it holds
        arguments = {kind: vocabulary.arguments(kind) for kind in vocabulary.events}
        self._context_arguments = {kind: [name for name, kind_of in args.items() if kind_of == "context"]
                                   for kind, args in arguments.items()}
        self._named_arguments = {kind: [name for name, kind_of in args.items() if kind_of in _NAMED]
                                 for kind, args in arguments.items()}
        self._integer_arguments = {kind: [name for name, kind_of in args.items()
                                          if kind_of == "integer" and name not in _UNSHOWN]
                                   for kind, args in arguments.items()}

    def label(self, text):
        return self.labels.index(text)

    def touched(self, model, event):
        """The contexts an event may have changed: the one that did it and
        every context its arguments name."""
        return [event.actor] + [model.context(event.args[name]) for name in self._context_arguments[event.kind]
                                if name in event.args]

    def add(self, record, event, replay):
        """The next record of the log (and its event, or None), just applied
        to the replay's model: the contexts the event touched, or None."""
        step = replay.events_read
        if record.ph in ("B", "E"):
            self._turn(record.tid, record.ph, step)
        if event is None:
            return None
        model = replay.model
        if event.kind == "waitall returns":
            self.waitall_result = event.args.get("result")
        touched = self.touched(model, event)
        if self.deviations is not None:
            self._deviation(event, step)
        for context in touched:
            self._state(context, step, event.actor)
            self._holding(context, step)
        explanation = replay.explain(event)
        if event.actor.number != SCHEDULER and explanation is not None:
            style = {"lost signal": LOST, "error": ERROR}.get(event.kind, PLAIN)
            self.doings.setdefault(event.actor.number, array("q")).extend(
                (step, self.label(self._words(model, event)), style, _RANKS.get(event.kind, LAST_RANK)))
            if style == LOST:
                self.lost_signals += 1
            if style == ERROR:
                printed = event.trace.rstrip("\n").rpartition("\n")[2]
                self.errors.append((step, event.actor.number, explanation, printed))
        return touched

    def _deviation(self, event, step):
        found = self.deviations.found
        before = len(found)
        self.deviations.add(event)
        if len(found) > before:
            if event.kind == "pick":  # marked where the turn it gave starts, the run after it
                self._picked = before
            else:
                self.deviation_marks.extend((step, event.actor.number, before))
        elif event.kind == "run" and self._picked is not None:
            self.deviation_marks.extend((step, event.args["context"], self._picked))
            self._picked = None

    def _words(self, model, event):
        args = event.args
        words = [event.kind]
        for name in self._named_arguments[event.kind]:
            if name in args:
                key = args[name]
                words.append(model.lock(key).name if name == "lock" else model.condition(key).name)
        words += [str(args[name]) for name in self._integer_arguments[event.kind] if name in args]
        return " ".join(words)

    def _turn(self, number, phase, step):
        if phase == "B":
            self._turns[number] = step
        else:  # a turn whose start the log dropped starts at its first event
            self._mark(number, 0, self._turns.pop(number, 0), step, 0)

    def _mark(self, number, what, first, last, label):
        if last > first or what == 0:
            self.marks.setdefault(number, array("q")).extend((what, first, last, label))

    def _state(self, context, step, actor):
        state = context.state
        label = context.waits_for.name if context.waits_for is not None else ""
        open_ = self._since.get(context.number)
        if open_ is not None and open_[0] == state and open_[2] == label:
            return
        if open_ is not None:
            old_state, first, old_label = self._since.pop(context.number)
            self._mark(context.number, WHAT.index(old_state), first, step, self.label(old_label))
            if state == "ready" and context is not actor and old_state in ("blocked", "sleeping"):
                self.arrows.extend((HAND_OFF if old_state == "blocked" else WAKE, actor.number, context.number, step))
        if state in WAITS:
            self._since[context.number] = (state, step, label)

    def _holding(self, context, step):
        held = self._held.setdefault(context.number, {})
        now = context.holds
        if len(now) == len(held) and all(lock in held for lock in now):
            return
        for lock in [lock for lock in held if lock not in now]:
            slot, first = held.pop(lock)
            self.holds.setdefault(context.number, array("q")).extend((slot, first, step, self.label(lock.name)))
        for lock in now:
            if lock not in held:
                used = {slot for slot, _ in held.values()}
                slot = next(s for s in range(len(held) + 1) if s not in used)
                held[lock] = (slot, step)
                self.slots[context.number] = max(self.slots.get(context.number, 0), slot + 1)

    def close(self, end):
        """The waits, turns and holds still open at the last step."""
        for number, (state, first, label) in self._since.items():
            self._mark(number, WHAT.index(state), first, end, self.label(label))
        for number, first in self._turns.items():
            self._mark(number, 0, first, end, 0)
        for number, held in self._held.items():
            for lock, (slot, first) in held.items():
                self.holds.setdefault(number, array("q")).extend((slot, first, end, self.label(lock.name)))
        self._since, self._turns, self._held = {}, {}, {}


def context_words(model, context, waitall_result=None, closed=True):
    """How a context is, in the model's words, with the locks it holds:
    'blocked in thread_lock on lock B; holds A'. waitall_result: what
    thread_waitall returned, said of a running main thread; closed: whether
    the log ends with the process (else a running context is shown as the
    log leaves it)."""
    words = doing(model, context)
    if context.number == MAIN and waitall_result is not None and context.state == "running":
        words = f"thread_waitall returned {waitall_result}"
    if context.holds:
        words += "; holds " + ", ".join(lock.name for lock in context.holds)
    if not closed and context.state == "running" and context.number != SCHEDULER:
        words += " (the log ends here)"
    return words


def lane_order(model):
    """The contexts' numbers in the order of their lanes: the main thread,
    the scheduler, then the threads in creation order."""
    return sorted(model.contexts, key=lambda n: (n != MAIN, n != SCHEDULER, n))


# More contexts than this: the threads between the first and the last ones
# are folded into one lane (and into one line of the page's lists).
MAX_LANES = 40
SHOWN_LAST = 5  # threads shown after the folded ones


def folded(numbers):
    """numbers (in lane order) as (shown before, folded, shown after)."""
    if len(numbers) <= MAX_LANES:
        return list(numbers), [], []
    before = MAX_LANES - SHOWN_LAST - 1
    return list(numbers[:before]), list(numbers[before:-SHOWN_LAST]), list(numbers[-SHOWN_LAST:])
