"""The state of a run after each of its events, for a page that steps
through it: who runs, the ready queue, each lock's holder and waiters, each
condition's sleepers, each context's state in the model's words.

It is kept as what each event changed, so that the page can go forwards
and backwards by any number of steps, and its size grows with the events,
not with the events times the contexts. The page only applies the changes:
what each event does is the model's (events.py), never worked out again.

A change is a list of integers (texts are indices into Texts):
  [WORDS, context, text before, text after]   a context's state in words
  [READY, at, [contexts taken out], [contexts put in]]  the ready queue
  [HOLDER, lock, holder before, holder after] (-1: none)
  [WAITERS, lock, at, [out], [in]]            a lock's waiters
  [SLEEPERS, condition, at, [out], [in]]      a condition's sleepers
  [RUNNING, context before, context after]    (-1: none)
Contexts, locks and conditions are numbered in the order they are first
seen (a context number of the log can be too large for a script's
numbers); a queue's change replaces the run of it between the part that
stayed at its head and the part that stayed at its tail.
"""

from ..model import SCHEDULER
from .timeline import context_words

WORDS, READY, HOLDER, WAITERS, SLEEPERS, RUNNING = range(6)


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


def _splice(old, new):
    """How list old became list new: (at, the items taken out, the items
    put in), or None when they are the same. Tries what the queues do most
    (an item added at the tail, the head taken) before looking for the
    changed run."""
    if old == new:
        return None
    n, m = len(old), len(new)
    if m == n + 1 and new[:n] == old:
        return n, [], new[n:]
    if m == n - 1 and old[1:] == new:
        return 0, old[:1], []
    head = 0
    shortest = min(n, m)
    while head < shortest and old[head] is new[head]:
        head += 1
    tail = 0
    while tail < shortest - head and old[n - 1 - tail] is new[m - 1 - tail]:
        tail += 1
    return head, old[head:n - tail], new[head:m - tail]


class Steps:
    """The changes of each event, gathered as the log streams: add(event,
    touched) after each event (touched: the contexts it may have changed,
    as the timeline finds them).

    changes: one list of changes per event; events: per event (its actor,
    its kind, its explanation or -1), texts' indices; contexts, locks,
    conditions: the objects in the order they were numbered, with first
    (the step each was first seen at, for locks and conditions)."""

    def __init__(self, replay, texts, vocabulary):
        self.replay = replay
        self.model = replay.model
        self.texts = texts
        self.changes = []
        self.events = []
        self.contexts, self.locks, self.conditions = [], [], []
        self.lock_first, self.condition_first = [], []
        self._numbers = {}  # model object -> its number here
        self._words = {}  # context -> the index of its words
        self._ready = []
        self._running = None
        self._holders = {}
        self._waiters = {}
        self._sleepers = {}
        arguments = {kind: vocabulary.arguments(kind) for kind in vocabulary.events}
        self._locks_of = {kind: [name for name, kind_of in args.items() if kind_of == "lock"]
                          for kind, args in arguments.items()}
        self._conditions_of = {kind: [name for name, kind_of in args.items() if kind_of == "cond"]
                               for kind, args in arguments.items()}

    def _number(self, thing, things, first=None):
        number = self._numbers.get(thing)
        if number is None:
            number = self._numbers[thing] = len(things)
            things.append(thing)
            if first is not None:
                first.append(len(self.changes) + 1)
        return number

    def context(self, context):
        return -1 if context is None else self._number(context, self.contexts)

    def _queue(self, contexts):
        return [self.context(c) for c in contexts]

    def add(self, event, touched, explanation):
        model, texts = self.model, self.texts
        changes = []
        self.events.append((self.context(event.actor), texts.index(event.kind),
                            -1 if explanation is None else texts.index(explanation)))
        running = model.running
        if running is not self._running:
            changes.append([RUNNING, self.context(self._running), self.context(running)])
        # Whose words may have changed: those the event touched, the
        # scheduler (which says whom it switched to) and who ran before and
        # after it.
        for context in touched + [model.contexts.get(SCHEDULER), self._running, running]:
            if context is None:
                continue
            words = texts.index(context_words(model, context))
            before = self._words.get(context, -1)
            if words != before:
                self._words[context] = words
                changes.append([WORDS, self.context(context), before, words])
        self._running = running
        ready = list(model.ready)
        spliced = _splice(self._ready, ready)
        if spliced is not None:
            at, out, put = spliced
            changes.append([READY, at, self._queue(out), self._queue(put)])
            self._ready = ready
        args = event.args
        for name in self._locks_of[event.kind]:
            if name in args:
                self._lock(model.lock(args[name]), changes)
        for name in self._conditions_of[event.kind]:
            if name in args:
                self._condition(model.condition(args[name]), changes)
        self.changes.append(changes)

    def _lock(self, lock, changes):
        number = self._number(lock, self.locks, self.lock_first)
        holder = lock.holder
        if holder is not self._holders.get(lock):
            changes.append([HOLDER, number, self.context(self._holders.get(lock)), self.context(holder)])
            self._holders[lock] = holder
        waiters = list(lock.waiters)
        spliced = _splice(self._waiters.get(lock, []), waiters)
        if spliced is not None:
            at, out, put = spliced
            changes.append([WAITERS, number, at, self._queue(out), self._queue(put)])
            self._waiters[lock] = waiters

    def _condition(self, condition, changes):
        number = self._number(condition, self.conditions, self.condition_first)
        sleepers = list(condition.sleepers)
        spliced = _splice(self._sleepers.get(condition, []), sleepers)
        if spliced is not None:
            at, out, put = spliced
            changes.append([SLEEPERS, number, at, self._queue(out), self._queue(put)])
            self._sleepers[condition] = sleepers
