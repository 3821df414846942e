"""The model of a run (model.py) filled from the library's records at one
stop (state.Library), as far as its sentences read it: the contexts with
their states and what they wait for and hold, the locks' holders, the
conditions' sleepers and the running context. (The commands' lists show
the ready queue and the waiters from the records themselves.)

A context is made from each record by its library number and named as the
record names it; what memory names and no record on the list is (a damaged
pointer, a freed record) stands as a Context of number None, named as the
lists name it; a lock no record of which can be read is not known; the
locks a record says its context holds and the extension cannot find stand
as locks of their own.
"""

from ..model import Context, Lock, Model
from .memory import MAX_CHAIN_LENGTH
from .places import COND_TAG, LOCK_TAG

# What a held lock that the extension cannot find is called: one that no
# variable holds and no context waits on (on the heap, say).
UNFOUND_LOCK = "at an address no variable holds"


class Filled:
    """model: the Model of the library at one stop; context_at(address):
    its Context of the record at address."""

    def __init__(self, library):
        self.library = library
        self._modelled = {}  # record address -> its Context in the model
        self._strangers = {}  # address -> the Context that stands for it
        self.model = self._make_model()

    def _make_model(self):
        library = self.library
        model = Model(name_lock=lambda address: library.label(LOCK_TAG, address),
                      name_condition=lambda address: library.label(COND_TAG, address))
        records = list(library.contexts().values())
        numbered = {}
        for record in records:
            if record.number in numbered:
                # Another record has its number: this one stands on its
                # own, in no sentence about the whole run.
                library.note("the list of contexts has two records numbered %d: %s and %s"
                             % (record.number, numbered[record.number].title(), record.title()))
                context = Context(record.number, record.name())
            else:
                numbered[record.number] = record
                context = model.context(record.number, record.name())
            context.state = record.state
            # Only an unstarted context has had no turn, and a ready thread
            # that has not yet run (which is all doing() asks).
            context.has_run = record.state != "unstarted" and (record.state != "ready" or record.has_run())
            context.stack_freed = record.stack_bottom == 0
            self._modelled[record.address] = context
        model.running = self.context_at(library.running) if library.running != 0 else None
        for sync in library.syncs(LOCK_TAG):
            lock = model.lock(sync.address)
            lock.known = sync.readable
            if sync.holder is not None:
                lock.holder = self.context_at(sync.holder)
                lock.holder.holds.append(lock)
        for sync in library.syncs(COND_TAG):
            model.condition(sync.address).sleepers.extend(self.context_at(address) for address in sync.waiters)
        for record in records:
            context = self._modelled[record.address]
            if record.state == "blocked":
                context.waits_for = model.locks.get(record.waits_for)
                if context.waits_for is None:  # no lock record there: a condition's, say
                    context.waits_for = model.lock(record.waits_for)
                    context.waits_for.known = False
            elif record.state == "sleeping":
                context.waits_for = model.condition(record.waits_for)
            if record.locks_held > len(context.holds):
                self._unfound_locks(model, record, context)
        return model

    def _unfound_locks(self, model, record, context):
        """Stands the locks a context holds and the extension cannot find
        (the record counts them) in the model, as held locks of their own."""
        unfound = record.locks_held - len(context.holds)
        if unfound > MAX_CHAIN_LENGTH:
            self.library.note("%s holds %d locks, says its record: it is damaged" % (record.title(), record.locks_held))
            return
        for n in range(unfound):
            lock = model.locks[("unfound", record.address, n)] = Lock(UNFOUND_LOCK)
            lock.holder = context
            context.holds.append(lock)

    def context_at(self, address):
        """The model's Context of the record at address, or one standing for
        an address that is no record on the list."""
        context = self._modelled.get(address)
        if context is None:
            context = self._strangers.get(address)
            if context is None:
                context = self._strangers[address] = Context(None, self.library.name(address))
        return context
