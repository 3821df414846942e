"""The model of a run of a velkthread program, and the sentences that explain
it: one wording for every tool.

A front end fills a Model: the viewer from an event log (events.py says
what each event does to it), the gdb extension from the program's memory
(gdb/fill.py).
The state names are the library's own (the vocabulary's); the sentences
below give a meaning to those in STATES_EXPLAINED and show any other as it
is.
"""

from collections import deque

SCHEDULER, MAIN = 0, 1

# The states the sentences explain. A front end checks that its vocabulary
# has each (vocabulary.understood), so that a state renamed in the library
# is an error naming it, not a context silently described as something
# else.
STATES_EXPLAINED = ("unstarted", "ready", "running", "blocked", "sleeping", "waiting_all", "scheduling",
                    "finished")


class Context:
    """One context: the scheduler (number 0), the main thread (1) or a
    thread (2, 3, ... in the order thread_create made them). A front end
    may also make one of number None, in no Model's contexts, for what
    names a context it cannot find (gdb: a pointer to no record of the
    library's): it can hold a lock or be running, and is named as it is.

    name: what a person recognises it by ("the main thread",
        "threadLockAB(0)").
    state: its state's name, None while unknown (a log that dropped the
        events before it).
    waits_for: the Lock it is blocked on or the Condition it sleeps on
        (while its state says so), else None.
    holds: the Locks it holds, in the order it took them.
    has_run: whether it has had a turn on the processor.
    stack_freed: whether the scheduler has freed its stack (its entry
        function returned); a context still holding a lock keeps its record.
    """

    __slots__ = ("number", "name", "state", "waits_for", "holds", "has_run", "stack_freed")

    def __init__(self, number, name, state=None):
        self.number = number
        self.name = name
        self.state = state
        self.waits_for = None
        self.holds = []
        self.has_run = False
        self.stack_freed = False

    def is_thread(self):
        return self.number not in (SCHEDULER, MAIN)


class Lock:
    """A lock_t. name: how a sentence names it ("A", "shelves[1].locks[0]",
    "at 0x..."); holder: the Context holding it or None; waiters: the
    Contexts blocked on it, oldest first; known: False when the front end
    could not read it (gdb: its record is not in readable memory), so that
    its holder and waiters are not known."""

    __slots__ = ("name", "holder", "waiters", "known")

    def __init__(self, name):
        self.name = name
        self.holder = None
        self.waiters = deque()
        self.known = True


class Condition:
    """A cond_t: name as a Lock's; sleepers: the Contexts asleep on it,
    oldest first."""

    __slots__ = ("name", "sleepers")

    def __init__(self, name):
        self.name = name
        self.sleepers = deque()


def unnamed(number):
    """What a context is called before anything else is known of it."""
    return {SCHEDULER: "the scheduler", MAIN: "the main thread"}.get(number, f"context {number}")


class Model:
    """The contexts, locks and conditions of a run, as they are at one moment.

    contexts: {number: Context}; locks, conditions: {key: Lock or Condition},
    key being how the front end finds one (an address);
    ready: the ready queue, oldest first; running: the Context on the
    processor, or None between two. complete: False when what happened
    before some moment is unknown (a log that dropped its oldest events):
    then ready lists only the contexts known to be ready.
    last_call: (Context, the public call's name) of the latest call that
    may end at a set-aside point (thread_lock, thread_unlock, thread_signal,
    thread_create), or None; step_limit: the step limit that stopped the
    run, or None.
    """

    def __init__(self, name_lock=str, name_condition=str):
        self.contexts = {}
        self.locks = {}
        self.conditions = {}
        self.ready = deque()
        self.running = None
        self.complete = True
        self.last_call = None
        self.step_limit = None
        self._name_lock = name_lock
        self._name_condition = name_condition
        self._name_counts = {}

    def context(self, number, name=None):
        """The context of that number, made (its state unknown) when first
        named, and called name then (else as unnamed() says)."""
        context = self.contexts.get(number)
        if context is None:
            context = self.contexts[number] = Context(number, unnamed(number) if name is None else name)
            self._count(context.name, 1)
        return context

    def rename(self, context, name):
        self._count(context.name, -1)
        context.name = name
        self._count(name, 1)

    def _count(self, name, change):
        self._name_counts[name] = self._name_counts.get(name, 0) + change

    def lock(self, key):
        lock = self.locks.get(key)
        if lock is None:
            lock = self.locks[key] = Lock(self._name_lock(key))
        return lock

    def condition(self, key):
        condition = self.conditions.get(key)
        if condition is None:
            condition = self.conditions[key] = Condition(self._name_condition(key))
        return condition

    def short_name(self, context):
        """A context's name, with its number where another context has the
        same name."""
        if self._name_counts.get(context.name, 0) > 1:
            return f"{context.name} (context {context.number})"
        return context.name



# ---- What a context is doing --------------------------------------------------


def doing(model, context):
    """What a context is doing, in a few words: 'blocked in thread_lock on
    lock B'."""
    state = context.state
    if state == "unstarted":
        return "not started (it will start in thread_watcher)"
    if state == "ready":
        return "ready" if context.has_run else "ready, has not run yet"
    if state == "running":
        return "running"
    if state == "blocked":
        return f"blocked in thread_lock on lock {_waited_name(context)}"
    if state == "sleeping":
        return f"asleep in thread_wait on condition {_waited_name(context)}"
    if state == "waiting_all":
        return "waiting in thread_waitall"
    if state == "scheduling":
        if model.running is not None and model.running is not context:
            return "switched to " + model.short_name(model.running)
        return "switched to a context that is giving the processor back"
    if state == "finished":
        if not context.stack_freed:
            return "finished (its entry function has returned; the scheduler frees it next)"
        if context.holds:
            held = "a lock" if len(context.holds) == 1 else f"{len(context.holds)} locks"
            return f"finished, still the holder of {held} (its stack reclaimed, its record kept)"
        return "finished"
    if state is None:
        return "in a state the log no longer shows (its events were dropped)"
    return f"in the state {state}"


def _waited_name(context):
    return context.waits_for.name if context.waits_for is not None else "that the log no longer shows"


# ---- Where a run left first-in first-out order -----------------------------------


def ran_instead(model, ran, oldest):
    """A pick of the scheduler that ran a ready context other than the
    oldest, in words."""
    return f"the scheduler ran {model.short_name(ran)}, not the oldest ready, {model.short_name(oldest)}"


def set_aside_after(model, context, call):
    """A context set aside at the end of a call that did not give up the
    processor (call: its name, or None when it is not known), in words."""
    after = call if call is not None else "a call the log no longer shows"
    return f"{model.short_name(context)} set aside after {after}"


# ---- Why the program is stuck --------------------------------------------------


def stuck_report(model):
    """Why each thread that neither runs nor is ready waits, and whether
    anything can still wake it: lines of text."""
    name = model.short_name
    contexts = [c for _, c in sorted(model.contexts.items()) if c.number != SCHEDULER]
    threads = [c for c in contexts if c.is_thread()]
    unfinished = [c for c in threads if c.state != "finished"]
    can_act = [c for c in threads if c.state in ("running", "ready")]
    if unfinished:
        acting = ", ".join(name(c) for c in can_act) if can_act else "none"
        lines = [f"unfinished threads: {len(unfinished)} (running or ready: {acting})"]
    elif any(lock.holder is not None for lock in model.locks.values()):
        lines = ["every thread finished"]
    else:
        lines = ["every thread finished; no lock is held"]
    main = model.contexts.get(MAIN)
    if main is not None and main.state == "waiting_all":
        lines.append("the main thread waits in thread_waitall: the scheduler resumes it once nothing is ready.")
    blocked = [c for c in contexts if c.state == "blocked" and c.waits_for is not None]
    for context in blocked:
        lines.append(_blocked_line(model, context, context.waits_for))
    for condition in model.conditions.values():
        sleepers = [c for c in condition.sleepers if c.state == "sleeping" and c.waits_for is condition]
        if sleepers:
            lines.append(_sleepers_line(model, condition, sleepers, can_act))
    for context in contexts:
        if context.state == "finished" and context.holds:
            held = ", ".join(dict.fromkeys(lock.name for lock in context.holds))
            lines.append(f"{name(context)} finished while holding lock {held}: a lock is released only by its "
                         "holder, so it stays held for good.")
    if main is not None and main.holds and not unfinished:
        lines.append("the main thread holds lock " + ", ".join(lock.name for lock in main.holds) + ".")
    lines += [cycle_sentence(model, cycle) for cycle in wait_for_cycles(blocked)]
    if len(lines) == 1 and unfinished and len(can_act) == len(unfinished):
        lines.append("nothing is stuck: every unfinished thread is running or ready.")
    return lines


def _sleepers_line(model, condition, sleepers, can_act):
    names = ", ".join(model.short_name(c) for c in sleepers)
    label = condition.name
    if len(sleepers) == 1:
        line = f"{names} sleeps in thread_wait on condition {label}: only a thread_signal on {label} wakes it"
    else:
        line = (f"{names} sleep in thread_wait on condition {label}, oldest first: each thread_signal on "
                f"{label} wakes the oldest")
    if any(c.number == MAIN for c in sleepers):
        line += "; the scheduler also resumes the main thread whenever nothing is ready"
    elif not can_act:
        line += (f"; no thread is running or ready to signal {label}, so "
                 f"{'it is' if len(sleepers) == 1 else 'they are'} never woken, unless the main thread signals it")
    return line + "."


def _blocked_line(model, context, lock):
    name = model.short_name
    line = f"{name(context)} is blocked in thread_lock on lock {lock.name}"
    if not lock.known:
        return line + ", which cannot be read."
    holder = lock.holder
    if holder is None:
        line += ", which is free"
        if context.number == MAIN:
            line += ": the main thread was resumed without it, since nothing else was ready"
        return line + "."
    line += f", which {name(holder)} holds"
    if holder.state == "finished":
        line += f"; {name(holder)} has finished, so nothing can release {lock.name}: {name(context)} never runs again"
    elif holder.state == "sleeping":
        line += f"; {name(holder)} sleeps on condition {_waited_name(holder)} and must be signalled first"
    elif holder.state == "blocked":
        line += f"; {name(holder)} is itself blocked on lock {_waited_name(holder)}"
    elif holder.state in ("running", "ready"):
        line += f"; it runs on once {name(holder)} releases the lock"
    if context.number == MAIN:
        line += "; when nothing else is ready, the scheduler resumes the main thread anyway, without the lock"
    return line + "."


def wait_for_cycles(blocked):
    """The wait-for cycles among the blocked contexts given: each waits for
    the holder of the lock it is blocked on, and a cycle of them is a
    deadlock. Each cycle is the list of its contexts, from the one with the
    lowest number, each waiting for a lock the next one holds (the last for
    one the first holds); the cycles come in the order of their first
    members."""
    waiting = {c: c.waits_for.holder for c in blocked if c.state == "blocked" and c.waits_for is not None}
    cycles, seen = [], set()
    for start in sorted(waiting, key=lambda c: c.number):
        path = []
        at = start
        while at in waiting and at not in seen and at not in path:
            path.append(at)
            at = waiting[at]
        seen.update(path)
        if at in path:
            cycle = path[path.index(at):]
            first = min(range(len(cycle)), key=lambda i: cycle[i].number)
            cycles.append(cycle[first:] + cycle[:first])
    return cycles


def _held(lock):
    """A lock as the object of "holds" and "waits for": its name, or, for
    one that no variable names ("at 0x..."), "the lock at 0x..."."""
    return f"the lock {lock.name}" if lock.name.startswith("at ") else lock.name


def cycle_sentence(model, cycle):
    """A wait-for cycle (of wait_for_cycles) in words."""
    name = model.short_name
    if len(cycle) == 1:
        member = cycle[0]
        return (f"{name(member)} holds {_held(member.waits_for)} and waits for {_held(member.waits_for)}: "
                "it waits for itself.")
    parts = [f"{name(member)} holds {_held(cycle[i - 1].waits_for)} and waits for {_held(member.waits_for)}"
             for i, member in enumerate(cycle)]
    return "; ".join(parts) + ": a deadlock. None of them can go on, since only a lock's holder releases it."
