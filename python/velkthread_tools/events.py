"""The event kinds the tools understand: for each, the arguments it carries,
what it does to the model, and how it is explained.

This is the tools' reading of the library's vocabulary, never a copy of
it: the log states its event kinds, and Checked refuses a record of a kind
that is not in kinds() with the arguments the log gives it, naming it, so
that a log of a library that renames or adds an event reads as long as it
holds none of that kind. The state each event leaves a context in is the
log's too (its vocabulary's changes, from the library's table of state
changes); what else an event does to the model follows the library's rules
(doc/guide/the-trace.md, "How it works"). The model is not checked against
them, since the log is the record of what the library did.
"""

from collections import namedtuple

from .model import SCHEDULER, STATES_EXPLAINED, ran_instead, set_aside_after
from .names import printable
from .vocabulary import ANY_EVENT, VocabularyError


# An event's explanation before it is worked out (None is one).
NOT_EXPLAINED = object()


class Event:
    """One event of a run.

    index: its place among the events read, from 1; kind: its name; actor:
    the Context that did it; args: its arguments ({name: value}, as the
    vocabulary types them); trace: the trace pieces its call printed;
    unflushed: the bytes of the program's own output waiting in stdout when
    it happened; first_turn: for "run", whether it is the scheduler's first;
    explanation: what it did, in words, once Replay.explain has said it
    (NOT_EXPLAINED until then).
    """

    __slots__ = ("index", "kind", "actor", "args", "trace", "unflushed", "first_turn", "explanation")

    def __init__(self, index, kind, actor, args):
        self.index = index
        self.kind = kind
        self.actor = actor
        self.args = args
        self.trace = args.get("trace", "")
        self.unflushed = args.get("unflushed", 0)
        self.first_turn = False
        self.explanation = NOT_EXPLAINED


# arguments: {name: type} that the event carries; optional: those of them
# it may leave out (flags always may); apply(model, event): its change to
# the model; explain(model, event): what it did, in words, or None where
# the output a user reads needs no word of it (it prints nothing and changes
# nothing that later lines do not say); following: for an event whose trace
# runs over several lines, what each later line means on its own.
Kind = namedtuple("Kind", "arguments optional apply explain following", defaults=((), ()))


# ---- The changes --------------------------------------------------------------


def _give_up(model):
    """The context on the processor leaves it (the state it leaves in is
    its event's change): the scheduler's turn, running its loop."""
    scheduler = model.context(SCHEDULER)
    scheduler.state = "running"
    model.running = scheduler


def _make_ready(model, context):
    context.waits_for = None
    model.ready.append(context)


def _take_off(queue, context):
    if context in queue:
        queue.remove(context)


def _init(model, event):
    event.actor.has_run = True
    model.context(SCHEDULER).state = "unstarted"
    model.running = event.actor


def _lock_init(model, event):
    lock = model.lock(event.args["lock"])
    lock.holder = None
    lock.waiters.clear()


def _cond_init(model, event):
    model.condition(event.args["cond"]).sleepers.clear()


def _create(model, event, name_thread):
    context = model.context(event.args["context"])
    model.rename(context, name_thread(event.args["entry"], event.args["arg"]))
    _make_ready(model, context)


def _yield(model, event):
    _give_up(model)
    model.ready.append(event.actor)


def _block(model, event):
    lock = model.lock(event.args["lock"])
    holder = model.context(event.args["holder"])
    if lock.holder is not holder:  # what happened before the log's oldest event
        lock.holder = holder
        if lock not in holder.holds:
            holder.holds.append(lock)
    lock.waiters.append(event.actor)
    event.actor.waits_for = lock
    _give_up(model)


def _sleep(model, event):
    condition = model.condition(event.args["cond"])
    condition.sleepers.append(event.actor)
    event.actor.waits_for = condition
    _give_up(model)


def _waitall(model, event):
    _give_up(model)


def _return(model, event):
    _give_up(model)


def _run(model, event):
    scheduler = model.context(SCHEDULER)
    event.first_turn = not scheduler.has_run
    scheduler.has_run = True
    scheduler.state = "scheduling"
    context = model.context(event.args["context"])
    _take_off(model.ready, context)
    # The main thread resumed because nothing is ready stays on the queue
    # of the lock or condition it waited on, as the library leaves it.
    context.has_run = True
    context.waits_for = None
    model.running = context


def _free(model, event):
    model.context(event.args["context"]).stack_freed = True


def _take(model, event):
    lock = model.lock(event.args["lock"])
    lock.holder = event.actor
    event.actor.holds.append(lock)


def _release(model, event):
    lock = model.lock(event.args["lock"])
    lock.holder = None
    _take_off(event.actor.holds, lock)


def _hand_off(model, event):
    lock = model.lock(event.args["lock"])
    to = model.context(event.args["to"])
    _take_off(event.actor.holds, lock)
    _take_off(lock.waiters, to)
    lock.holder = to
    to.holds.append(lock)
    _make_ready(model, to)


def _signal(model, event):
    condition = model.condition(event.args["cond"])
    woken = model.context(event.args["wakes"])
    _take_off(condition.sleepers, woken)
    _make_ready(model, woken)


def _set_aside(model, event):
    _give_up(model)
    model.ready.append(event.actor)


def change_state(model, event, change):
    """The state the event's change (the vocabulary's: the argument that
    names the context, None for the one that did it, and the state) leaves
    its context in."""
    of, to = change
    (event.actor if of is None else model.context(event.args[of])).state = to


def _step_limit(model, event):
    model.step_limit = event.args["limit"]


def _nothing(model, event):
    """An event that changes nothing the model holds."""


def _ends_call(call, apply):
    """apply, for an event that ends a call at which its caller may be set
    aside: the model keeps which call it was, for the set-aside's words."""
    def ended(model, event):
        apply(model, event)
        model.last_call = (event.actor, call)
    return ended


# ---- The words ------------------------------------------------------------------


def _who(model, event):
    return model.short_name(event.actor)


def _context(model, event, argument):
    return model.short_name(model.context(event.args[argument]))


def _lock(model, event):
    return model.lock(event.args["lock"]).name


def _cond(model, event):
    return model.condition(event.args["cond"]).name


def _run_words(model, event):
    if event.args.get("nothing_ready"):
        return "nothing ready: back to the main thread"
    verb = "starts and runs" if event.first_turn else "runs"
    return f"the scheduler {verb} {_context(model, event, 'context')}"


def _free_words(model, event):
    freed = _context(model, event, "context")
    if event.args["locks_held"]:
        return f"the scheduler reclaims {freed}'s stack; its record stays, since it still holds a lock"
    return f"the scheduler frees {freed}"


def _waitall_returns_words(model, event):
    result = event.args["result"]
    if result == 0:
        return "thread_waitall returns 0: every thread finished"
    return f"thread_waitall returns {result}: threads are left, none of them ready"


def _error_words(model, event):
    message = event.args.get("stderr")
    if message:
        return f"{message.strip()} (on standard error): the process ends, status 1"
    return f"{_who(model, event)} misuses the library: the process ends, status 1"


def _pick_words(model, event):
    """Under a schedule: nothing for the oldest; a deviation's words for
    any other (the ready queue as the library had it, when it is known)."""
    ready, position = event.args["ready"], event.args["position"]
    if position == 0 or ready < 2:
        return None
    if len(model.ready) == ready and position < ready:
        return ran_instead(model, model.ready[position], model.ready[0])
    return (f"the scheduler ran the ready context at position {position}, not the oldest ready (the log no "
            "longer shows which they are)")


def _set_aside_words(model, event):
    last = model.last_call
    return set_aside_after(model, event.actor, last[1] if last is not None and last[0] is event.actor else None)


def _quiet(model, event):
    return None


ALLOCATED = "(its record and stack are allocated)"
RELEASED = "(the release is done; the caller keeps running)"
LOCK, COND = {"lock": "lock"}, {"cond": "cond"}


def kinds(name_thread):
    """The event kinds the tools understand, {kind: Kind}, and under "*"
    the arguments any event may carry; name_thread(entry, arg) names a
    thread from the arguments of its "create"."""
    return {
        ANY_EVENT: Kind({"trace": "text", "unflushed": "integer"}, ("trace", "unflushed"), _nothing, _quiet),
        "init": Kind({}, (), _init, lambda m, e: f"{_who(m, e)} sets up the library", (ALLOCATED,)),
        "lock init": Kind(LOCK, (), _lock_init, _quiet),
        "cond init": Kind(COND, (), _cond_init, _quiet),
        "create": Kind({"context": "context", "entry": "code", "arg": "address"}, (),
                       _ends_call("thread_create", lambda m, e: _create(m, e, name_thread)),
                       lambda m, e: f"{_who(m, e)} creates {_context(m, e, 'context')}; it is ready",
                       (ALLOCATED,)),
        "yield": Kind({}, (), _yield, lambda m, e: f"{_who(m, e)} yields: to the back of the ready queue"),
        "yield alone": Kind({}, (), _nothing,
                            lambda m, e: f"{_who(m, e)} yields, but nothing else is ready: it keeps running"),
        "block": Kind({"lock": "lock", "holder": "context"}, (), _block,
                      lambda m, e: f"lock {_lock(m, e)} is held by {_context(m, e, 'holder')}: {_who(m, e)} waits"),
        "sleep": Kind(COND, (), _sleep, lambda m, e: f"{_who(m, e)} sleeps on condition {_cond(m, e)}"),
        "waitall": Kind({}, (), _waitall, lambda m, e: f"{_who(m, e)} waits for the threads in thread_waitall"),
        "waitall returns": Kind({"result": "integer"}, (), _nothing, _waitall_returns_words),
        # Under a schedule: the run after it says which context was picked;
        # its own words, a pick of any context but the oldest.
        "pick": Kind({"ready": "integer", "position": "integer"}, (), _nothing, _pick_words),
        # Under a schedule that sets contexts aside: the "set aside" that
        # follows, if it was, says so.
        "switch point": Kind({"ready": "integer", "position": "integer"}, (), _nothing, _quiet),
        "run": Kind({"context": "context", "nothing_ready": "flag"}, (), _run, _run_words),
        "return": Kind({}, (), _return, lambda m, e: f"{_who(m, e)} returns: finished"),
        # Under a schedule that sets contexts aside: its words say the call.
        "set aside": Kind({}, (), _set_aside, _set_aside_words),
        "free": Kind({"context": "context", "locks_held": "integer"}, (), _free, _free_words,
                     ("(the scheduler reclaims the finished thread)",)),
        "take": Kind(LOCK, (), _ends_call("thread_lock", _take),
                     lambda m, e: f"{_who(m, e)} takes lock {_lock(m, e)}"),
        "release": Kind(LOCK, (), _ends_call("thread_unlock", _release),
                        lambda m, e: f"{_who(m, e)} frees lock {_lock(m, e)}", (RELEASED,)),
        "unlock free": Kind(LOCK, (), _ends_call("thread_unlock", _nothing),
                            lambda m, e: f"{_who(m, e)} unlocks {_lock(m, e)}, which is free: nothing happens",
                            (RELEASED,)),
        "hand-off": Kind({"lock": "lock", "to": "context"}, (), _ends_call("thread_unlock", _hand_off),
                         lambda m, e: (f"{_who(m, e)}'s release hands {_lock(m, e)} to {_context(m, e, 'to')}, "
                                       "now ready"), (RELEASED,)),
        "signal": Kind({"cond": "cond", "wakes": "context"}, (), _ends_call("thread_signal", _signal),
                       lambda m, e: f"signal on condition {_cond(m, e)} wakes {_context(m, e, 'wakes')}"),
        "lost signal": Kind(COND, (), _ends_call("thread_signal", _nothing),
                            lambda m, e: f"signal on condition {_cond(m, e)} finds nobody asleep: lost, "
                                           "harmless when nobody was waiting for it"),
        "error": Kind({"stderr": "text"}, ("stderr",), _nothing, _error_words),
        "step limit": Kind({"limit": "integer"}, (), _step_limit,
                           lambda m, e: (f"the run has not ended within {e.args['limit']} steps (turns on the "
                                         "processor): the library stops it there")),
        "exit": Kind({}, (), _nothing, _quiet),
        "print": Kind({}, (), _nothing, lambda m, e: "printed by the library, for no event of its own"),
    }


# ---- Reading a log's events ---------------------------------------------------


# What a message about an event the tools cannot explain asks for.
UPDATE = "update velkthread-view to the version of the library that wrote the log"


class Checked:
    """What every reader of a log's events checks, the viewer's and the
    explorer's alike: that the log's vocabulary has every state the tools
    explain (or a VocabularyError naming the first it has not), and, event
    by event, that the tools can explain its kind, with the arguments the
    vocabulary gives it, and that it carries every argument its kind cannot
    do without (all that the kind reads but its flags and the arguments it
    marks optional). A kind the tools cannot explain is refused where a
    record of it occurs, never before: a log without one reads whole."""

    def __init__(self, log, kinds):
        self.log = log
        try:
            log.vocabulary.check_states(STATES_EXPLAINED)
        except VocabularyError as error:
            raise VocabularyError(f"{log.name}: {error}") from None
        self._unexplained = log.vocabulary.unexplained({kind: k.arguments for kind, k in kinds.items()})
        self._required = {kind: {argument for argument, kind_of in k.arguments.items()
                                 if kind_of != "flag" and argument not in k.optional}
                          for kind, k in kinds.items() if kind != ANY_EVENT}

    def check(self, record):
        """An instant of the log: a LogError unless the tools can explain
        its kind and it has its arguments."""
        unexplained = self._unexplained.get(record.name)
        if unexplained is not None:
            raise self.log.error(record.offset, f"{unexplained}: {UPDATE}")
        missing = self._required[record.name] - record.args.keys()
        if missing:
            raise self.log.error(record.offset, f"the event '{printable(record.name)}' has no argument "
                                                f"'{printable(min(missing))}'")
