"""The library's state at one stop of the program: its records as read from
memory (Library), and the model of the run made of them (fill.py), which
the sentences every tool shares are said of.

Everything comes from the library's own record of each context (the
velkthread::context_info beside each ucontext_t, on one list headed by
velkthread::scheduler_info), read by member name. What a command reads is
kept until the program moves (snapshot()), so commands at one stop read
each record once. Memory that does not hold what the library would have
written there (a list that loops, a pointer into nowhere) is said once, in
Library.damage, and everything else is read as usual.
"""

import gdb

from ..model import MAIN, SCHEDULER, unnamed
from ..names import thread_name
from ..objects import COND, LOCK
from ..objects import unnamed as unnamed_object
from .debug_info import function_name, layout, library_symbol, starts_function
from .fill import Filled
from .memory import MAX_CHAIN_LENGTH, Field, Unreadable, read_bytes, read_queue, word
from .places import COND_TAG, LOCK_TAG, argument_name, object_at, places

# Indices into ucontext_t.uc_mcontext.gregs (glibc, x86-64) of the registers
# a parked context's frames are unwound from, with gdb's names for them: the
# ones a call preserves, its stack pointer, and where it returns to. The
# others that swapcontext saves were the call's to overwrite: no frame of
# the parked stack can hold a value in them.
SAVED_REGISTERS = {
    "r12": 4,
    "r13": 5,
    "r14": 6,
    "r15": 7,
    "rbp": 10,
    "rbx": 11,
    "rsp": 15,
    "rip": 16,
}

def have_process():
    """Whether there is a program to read: a live process or a core file."""
    return gdb.selected_thread() is not None


class ContextRecord:
    """One context as the library records it: what its context_info says,
    and from its ucontext_t its stack and saved registers. A context whose
    ucontext_t cannot be read says why (`unreadable`)."""

    def __init__(self, library, fields, data):
        self.library = library
        self.address = fields["context"]
        self.entry = fields["entry"]
        self.arg = fields["arg"]
        self.number = fields["number"]
        self.state_value = fields["state"]
        self.state = library.layout.state_names.get(self.state_value)  # None: a value the enum does not name
        self.waits_for = fields["waits_for"]
        self.locks_held = fields["locks_held"]
        self.following = fields["next"]
        self.stack_bottom = self.stack_size = 0
        self.registers = None  # uc_mcontext.gregs as saved in the record
        self.unreadable = None
        self._name = None
        layout = library.layout
        try:
            if data is None:
                data = read_bytes(self.address, layout.context_size, "its ucontext_t")
        except Unreadable as error:
            self.unreadable = str(error)
            return
        stack = layout.stack.unpack(data)
        self.stack_bottom, self.stack_size = stack[layout.stack_bottom], stack[layout.stack_size]
        offset, gregs = layout.gregs
        self.registers = gregs.unpack_from(data, offset)

    def is_scheduler(self):
        return self.address == self.library.scheduler_address

    def is_main(self):
        return self.address == self.library.master

    def is_thread(self):
        return not self.is_scheduler() and not self.is_main()

    def saved(self):
        """{register name: value} of the registers a parked context's frames
        are unwound from, as saved in the record; None if it cannot be read."""
        if self.registers is None:
            return None
        return {name: self.registers[index] for name, index in SAVED_REGISTERS.items()}

    def has_run(self):
        """A record that has never been switched to holds the start of the
        function makecontext gave it; one that has, a return address."""
        if not self.is_thread() or self.library.executing() is self or self.registers is None:
            return True
        return not self.library.starts_function(self.registers[SAVED_REGISTERS["rip"]])

    def name(self):
        """What a person recognises it by: "the main thread", a thread's
        entry function and argument ("threadLockAB(0)", "teller(&tellers[1])":
        the argument as the programs print it, or what it points to)."""
        if self._name is None:
            if self.number in (SCHEDULER, MAIN):
                self._name = unnamed(self.number)
            else:
                entry = self.library.function_name(self.entry) if self.entry != 0 else None
                self._name = "a thread" if entry is None else thread_name(entry, argument_name(self.arg))
        return self._name

    def title(self, finished=True):
        """Its number, name and record's address; "(finished)" after a
        finished thread's unless told not to."""
        text = "[%d] %s @ %#x" % (self.number, self.name(), self.address)
        return text + " (finished)" if finished and self.state == "finished" else text

    def stack_holds(self, sp):
        return self.stack_bottom != 0 and self.stack_bottom <= sp < self.stack_bottom + self.stack_size


class Sync:
    """A lock or a condition: where it is, what it is called, what it holds,
    and what of it could not be read (`damage`, None when nothing;
    `readable`, whether its record could be read at all)."""

    def __init__(self, library, tag, address, place):
        self.tag = tag
        self.address = address
        self.place = place
        self.readable = True
        self.set_up = False
        self.waiters = []
        self.holder = None
        self.damage = None
        record = library.layout.lock if tag == LOCK_TAG else library.layout.cond
        label = self.label()
        named = "%s %s" % (self.kind(), label) if not label.startswith("at ") else "the " + self.kind()
        try:
            fields = record.read(address, named)
        except Unreadable as error:
            self.readable = False
            self.damage = str(error)
            return
        self.set_up = fields["waiting"] != 0
        if self.set_up:
            what = "the waiting queue of " + named
            self.waiters, self.damage = read_queue(library.layout, fields["waiting"], what)
        if tag == LOCK_TAG and fields["locked"] != 0:
            self.holder = fields["owner"]

    def kind(self):
        return "lock" if self.tag == LOCK_TAG else "condition"

    def label(self):
        """How a sentence names it: 'A'; without a variable whose debug
        information says it holds it, what the address is inside of, or
        'at ADDRESS'."""
        if self.place is not None:
            return self.place.name
        named = self._object()
        return named if named is not None else unnamed_object("%#x" % self.address)

    def _object(self):
        return object_at(self.address, LOCK if self.tag == LOCK_TAG else COND)

    def heading(self):
        if self.place is not None:
            return "%s %s" % (self.kind(), self.place.heading())
        named = self._object()
        if named is None:
            return "%s @ %#x (no variable holds it: found as what a context waits for)" % (self.kind(), self.address)
        return "%s %s @ %#x (found as what a context waits for)" % (self.kind(), named, self.address)


class Library:
    """The library's state at one stop of the program (made by snapshot(),
    once there is a program). Each part is read when a command first needs
    it and kept until the program moves; what could not be read is said
    once, in `damage`."""

    def __init__(self):
        self.layout = layout()
        self.scheduler_address = word(library_symbol("bigbrother").value().address)
        self.head = word(library_symbol("velkthread::scheduler_info").value().address)
        self.master = self._read_global("master")
        self.running = self._read_global("running")
        self.ready = self._read_global("ready")
        self.thread_ctr = self._read_global("thread_ctr")
        self.damage = []  # one line for each part that could not be read
        self._contexts = None
        self._made = None
        self.list_damaged = False  # the list of contexts is read only in part
        self._ready_queue = None
        self._function_names = {}
        self._function_starts = {}
        self._executing = False  # not found out yet
        self._syncs = None
        self._sync_by_address = {}
        self._filled = None

    @staticmethod
    def _read_global(name):
        """The library's variable NAME, a pointer or a number."""
        symbol = library_symbol(name)
        address = word(symbol.value().address)
        try:
            return Field(0, symbol.type).get(read_bytes(address, symbol.type.sizeof, name))
        except Unreadable as error:
            raise gdb.GdbError("velkthread: %s" % error) from None

    def note(self, line):
        if line not in self.damage:
            self.damage.append(line)

    def not_initialised(self):
        """What to say instead of the state while thread_libinit has not
        set it up; None once it has."""
        if self.master == 0:
            return "thread_libinit has not run yet"
        if self.ready == 0:
            return "thread_libinit has not finished yet"
        return None

    def function_name(self, address):
        if address not in self._function_names:
            self._function_names[address] = function_name(address)
        return self._function_names[address]

    def starts_function(self, pc):
        if pc not in self._function_starts:
            self._function_starts[pc] = starts_function(pc)
        return self._function_starts[pc]

    # ---- The contexts ----

    def contexts(self):
        """Every ContextRecord on the library's list, by address, in
        creation order: the scheduler, the main thread, then the threads
        (finished ones only while locks name them their holder). A list
        that breaks off or loops is read up to there, and said so."""
        if self._contexts is None:
            self._contexts = {}
            seen = {}  # context_info address -> its ContextRecord
            address, previous = self.head, None
            while True:
                try:
                    context = self._read_context(address)
                except Unreadable:
                    what = "the first context's record" if previous is None else "the record after " + previous.title()
                    self.note("the list of contexts breaks off: %s" % Unreadable(what, address))
                    self.list_damaged = True
                    break
                seen[address] = context
                if context.address in self._contexts:
                    self.note("the list of contexts names the record @ %#x twice" % context.address)
                else:
                    self._contexts[context.address] = context
                if context.following == self.head:
                    break
                if context.following in seen:
                    self.note(
                        "the list of contexts loops: after %s comes %s again, not the scheduler's record, "
                        "which ends the list" % (context.title(), seen[context.following].title())
                    )
                    self.list_damaged = True
                    break
                if len(seen) == MAX_CHAIN_LENGTH:
                    self.note("the list of contexts holds more than %d records: it is damaged" % MAX_CHAIN_LENGTH)
                    self.list_damaged = True
                    break
                address, previous = context.following, context
        return self._contexts

    def _read_context(self, address):
        """The ContextRecord whose context_info is at address (Unreadable
        if it cannot be read). A thread's or the main thread's lies in a
        context_record after its ucontext_t: the two are read at once when
        the context_info says it is so."""
        layout = self.layout
        start = address - layout.info_in_record if layout.info_in_record is not None else None
        if start is not None and address != self.head:
            try:
                data = read_bytes(start, layout.info_in_record + layout.info.size, "a context's record")
            except Unreadable:
                data = None  # read the parts one by one, to say which cannot be
            if data is not None:
                fields = layout.info.decode(data, layout.info_in_record)
                if fields["context"] == start:
                    return ContextRecord(self, fields, data)
        return ContextRecord(self, layout.info.read(address, "a context's record"), None)

    def contexts_made(self):
        """How many contexts the library has made, the scheduler's included:
        the number the next one gets."""
        if self._made is None:
            self._made = self._read_global("(anonymous namespace)::next_context_number")
        return self._made

    def context(self, address):
        """The ContextRecord whose ucontext_t is at address, or None."""
        return self.contexts().get(address)

    def scheduler(self):
        return self.context(self.scheduler_address)

    def ready_queue(self):
        """The contexts on the ready queue, oldest first, and what broke off
        the reading of them (None if nothing did)."""
        if self._ready_queue is None:
            self._ready_queue = read_queue(self.layout, self.ready, "the ready queue")
        return self._ready_queue

    def name(self, address):
        """What a person recognises a context by, with its record's address."""
        if address == 0:
            return "none"
        context = self.context(address)
        if context is not None:
            return context.title()
        if self.is_freed_running(address):
            return "a finished thread @ %#x (its record is freed)" % address
        return "%#x (%s)" % (address, self.not_listed())

    def not_listed(self):
        """Why an address is not on the list of contexts."""
        self.contexts()
        if self.list_damaged:
            return "not on the list of contexts as far as it can be read"
        return "not a context: freed, or never one"

    def is_freed_running(self, address):
        """The scheduler frees a finished thread's record while `running`
        still names it, until it takes the next context."""
        if address != self.running or address == 0 or self.context(address) is not None:
            return False
        executing = self.executing()
        return executing is not None and executing.is_scheduler()

    # ---- Where the processor is ----

    def executing(self):
        """The ContextRecord whose code is executing: the one on whose stack
        gdb stopped (the main thread runs on the process's own stack). None
        before thread_libinit."""
        if self._executing is False:
            self._executing = self._find_executing()
        return self._executing

    def _find_executing(self):
        if self.not_initialised() is not None:
            return None
        sp = word(gdb.newest_frame().read_register("rsp"))
        for context in self.contexts().values():
            if not context.is_main() and context.stack_holds(sp):
                return context
        return self.context(self.master)

    def scheduler_started(self):
        executing = self.executing()
        scheduler = self.scheduler()
        unstarted = scheduler is not None and scheduler.state == "unstarted"
        return not unstarted or (executing is not None and executing.is_scheduler())

    # ---- Locks and conditions ----

    def syncs(self, tag):
        """Every lock (LOCK_TAG) or condition (COND_TAG): those variables
        hold, then those that contexts wait on and no variable holds."""
        if self._syncs is None:
            syncs = {}
            for place in places():
                syncs[place.address] = Sync(self, place.tag, place.address, place)
            if self.not_initialised() is None:
                for context in self.contexts().values():
                    tag_waited = {"blocked": LOCK_TAG, "sleeping": COND_TAG}.get(context.state)
                    if tag_waited is not None and context.waits_for not in syncs:
                        syncs[context.waits_for] = Sync(self, tag_waited, context.waits_for, None)
            self._syncs = list(syncs.values())
            self._sync_by_address = syncs
        return [sync for sync in self._syncs if sync.tag == tag]

    def sync_at(self, tag, address):
        self.syncs(tag)
        sync = self._sync_by_address.get(address)
        return sync if sync is not None and sync.tag == tag else None

    def label(self, tag, address):
        """How a sentence names the lock (LOCK_TAG) or condition at address."""
        sync = self.sync_at(tag, address)
        return sync.label() if sync is not None else "at %#x" % address

    # ---- The model ----

    def model(self):
        """The model of the run at this stop (fill.py). Only for a library
        that thread_libinit has set up."""
        if self._filled is None:
            self._filled = Filled(self)
        return self._filled.model

    def modelled(self, record):
        """The model's Context of a ContextRecord."""
        self.model()
        return self._filled.context_at(record.address)

_snapshot = None


def forget_snapshot(_event=None):
    global _snapshot
    _snapshot = None


def _stop_key():
    """What tells one stop from another besides gdb's events: the program
    (a process or a core file) and where its newest frame is."""
    inferior = gdb.selected_inferior()
    frame = gdb.newest_frame()
    return (inferior.num, inferior.pid, gdb.selected_thread().ptid, frame.pc(), word(frame.read_register("rsp")))


def snapshot():
    """The Library of this stop, made by the first command that needs it."""
    global _snapshot
    if not have_process():
        raise gdb.GdbError("velkthread: no program to look at: run it, or load a core file")
    key = _stop_key()
    if _snapshot is None or _snapshot[0] != key:
        _snapshot = (key, Library())
    return _snapshot[1]
