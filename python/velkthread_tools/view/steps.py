"""The state of a run after each of its events, for a page that steps
through it: who runs, the ready queue, each lock's holder and waiters, each
condition's sleepers, each context's state in the model's words.

It is kept as what each event changed, so that the page can go forwards
and backwards by any number of steps, and its size grows with the events,
not with the events times the contexts. The page only applies the changes:
what each event does is the model's (events.py), never worked out again.

A change is a list of integers (texts are indices into timeline.Texts):
  [WORDS, context, text before, text after]   a context's state in words
  [READY, at, [contexts taken out], [contexts put in]]  the ready queue
  [HOLDER, lock, holder before, holder after] (-1: none)
  [WAITERS, lock, at, [out], [in]]            a lock's waiters
  [SLEEPERS, condition, at, [out], [in]]      a condition's sleepers
  [RUNNING, context before, context after]    (-1: none)
Contexts, locks and conditions are numbered in the order they are first
seen (a context number of the log can be too large for a script's
numbers); a queue's change says where in it contexts were taken out and
others put in, as a script's splice does, one change per change the model
made, in order.
"""

from array import array
from collections import deque

from ..model import SCHEDULER, Lock
from .timeline import context_words

WORDS, READY, HOLDER, WAITERS, SLEEPERS, RUNNING = range(6)

# The events whose changes are kept as one text: few objects, however long
# the run.
_BATCH = 4096


class _Queue(deque):
    """A queue of the model (the ready queue, a lock's waiters, a
    condition's sleepers) that keeps what changes in it, so that a step's
    change costs what the change does, not the queue's length: changes, a
    list of (at, the items taken out, the items put in), and the queue is
    put in changed ({its id: it}; a deque is equal to any other of the same
    items, so it cannot be a set's member) when it changes.
    owner: the Lock or Condition it belongs to (None: the ready queue)."""

    def __init__(self, items, owner, changed):
        super().__init__(items)
        self.owner = owner
        self.changed = changed
        self.changes = []
        if items:
            self._changed(0, (), tuple(items))

    def _changed(self, at, out, put):
        self.changes.append((at, out, put))
        self.changed[id(self)] = self

    def _index(self, index):
        return index + len(self) if index < 0 else index

    def append(self, item):
        self._changed(len(self), (), (item,))
        super().append(item)

    def appendleft(self, item):
        self._changed(0, (), (item,))
        super().appendleft(item)

    def insert(self, index, item):
        index = min(max(self._index(index), 0), len(self))
        self._changed(index, (), (item,))
        super().insert(index, item)

    def extend(self, items):
        for item in list(items):
            self.append(item)

    def extendleft(self, items):
        for item in list(items):
            self.appendleft(item)

    def pop(self):
        item = super().pop()
        self._changed(len(self), (item,), ())
        return item

    def popleft(self):
        item = super().popleft()
        self._changed(0, (item,), ())
        return item

    def remove(self, item):
        del self[self.index(item)]

    def __delitem__(self, index):
        index = self._index(index)
        self._changed(index, (self[index],), ())
        super().__delitem__(index)

    def __setitem__(self, index, item):
        index = self._index(index)
        self._changed(index, (self[index],), (item,))
        super().__setitem__(index, item)

    def clear(self):
        if self:
            self._changed(0, tuple(self), ())
        super().clear()

    def _whole(self, change):
        before = tuple(self)
        change()
        self._changed(0, before, tuple(self))

    def reverse(self):
        self._whole(super().reverse)

    def rotate(self, steps=1):
        self._whole(lambda: super(_Queue, self).rotate(steps))

    def __iadd__(self, items):
        self.extend(items)
        return self

    def __imul__(self, times):
        self._whole(lambda: super(_Queue, self).__imul__(times))
        return self


class Steps:
    """The changes of each event, gathered as the log streams: add(event,
    touched, explanation) after each event (touched: the contexts it may
    have changed, as the timeline finds them).

    changes(): the JSON text of the changes of every event, a list for
    each, in pieces; steps: how many events were added; events: per event its
    actor, its kind and its explanation (-1: none), three numbers each;
    contexts, locks, conditions: the objects in the order they were
    numbered, with lock_first and condition_first (the step each was first
    seen at).

    The model's queues are watched (_Queue) from the start: the replay's
    model is the page's own, and its events change the queues only through
    a deque's methods."""

    def __init__(self, replay, texts):
        self.model = model = replay.model
        self.texts = texts
        self.steps = 0
        self._pieces = []  # the JSON of the events before the batch, in pieces
        self._batch = []  # that of the events since, one text each
        self.events = array("q")
        self.contexts, self.locks, self.conditions = [], [], []
        self.lock_first, self.condition_first = [], []
        self._numbers = {}  # model object -> its number here
        self._words = {}  # context -> the index of its words
        self._running = None
        self._holders = {}
        self._changed = {}
        model.ready = _Queue(model.ready, None, self._changed)
        self._watched_locks = self._watched_conditions = 0

    def _number(self, thing, things, first=None):
        number = self._numbers.get(thing)
        if number is None:
            number = self._numbers[thing] = len(things)
            things.append(thing)
            if first is not None:
                first.append(self.steps + 1)
        return number

    def context(self, context):
        return -1 if context is None else self._number(context, self.contexts)

    def _watch(self):
        """Watches the queues of the locks and conditions the model has
        made since the last event (in the order it made them)."""
        model = self.model
        if len(model.locks) > self._watched_locks:
            for lock in list(model.locks.values())[self._watched_locks:]:
                self._number(lock, self.locks, self.lock_first)
                lock.waiters = _Queue(lock.waiters, lock, self._changed)
            self._watched_locks = len(model.locks)
        if len(model.conditions) > self._watched_conditions:
            for condition in list(model.conditions.values())[self._watched_conditions:]:
                self._number(condition, self.conditions, self.condition_first)
                condition.sleepers = _Queue(condition.sleepers, condition, self._changed)
            self._watched_conditions = len(model.conditions)

    def add(self, event, touched, explanation):
        model, texts, number = self.model, self.texts, self.context
        self._watch()
        changes = []
        self.events.extend((number(event.actor), texts.index(event.kind),
                            -1 if explanation is None else texts.index(explanation)))
        running = model.running
        if running is not self._running:
            changes.append(f"[{RUNNING},{number(self._running)},{number(running)}]")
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
                changes.append(f"[{WORDS},{number(context)},{before},{words}]")
        self._running = running
        # Every lock's holder where there are few; else those the event
        # names or whose waiters it changed.
        for lock in model.locks.values() if len(model.locks) <= 64 else self._named_locks(event):
            holder = lock.holder
            if holder is not self._holders.get(lock):
                changes.append(f"[{HOLDER},{self._numbers[lock]},{number(self._holders.get(lock))},{number(holder)}]")
                self._holders[lock] = holder
        for queue in sorted(self._changed.values(), key=self._queue_order):
            owner = queue.owner
            for at, out, put in queue.changes:
                items = f"{at},{self._list(out)},{self._list(put)}"
                if owner is None:
                    changes.append(f"[{READY},{items}]")
                elif isinstance(owner, Lock):
                    changes.append(f"[{WAITERS},{self._numbers[owner]},{items}]")
                else:
                    changes.append(f"[{SLEEPERS},{self._numbers[owner]},{items}]")
            queue.changes = []
        self._changed.clear()
        self._batch.append("[" + ",".join(changes) + "]")
        self.steps += 1
        if len(self._batch) == _BATCH:
            self._pieces.append(",".join(self._batch))
            self._batch = []

    def changes(self):
        """The changes of every event as the pieces of one JSON array."""
        pieces = self._pieces + ([",".join(self._batch)] if self._batch else [])
        yield "["
        for number, piece in enumerate(pieces):
            yield piece if number == 0 else "," + piece
        yield "]"

    def _named_locks(self, event):
        """The locks an event names, and those whose waiters it changed."""
        named = {queue.owner for queue in self._changed.values() if isinstance(queue.owner, Lock)}
        for value in event.args.values():
            lock = self.model.locks.get(value) if type(value) is str else None
            if lock is not None:
                named.add(lock)
        return named

    def _queue_order(self, queue):
        owner = queue.owner
        return (0, 0) if owner is None else (1 if isinstance(owner, Lock) else 2, self._numbers[owner])

    def _list(self, contexts):
        return "[" + ",".join(str(self.context(c)) for c in contexts) + "]"
