"""gdb commands and pretty-printers for programs that use libvelkthread.

Every velkthread thread runs on the process's one kernel thread, so gdb sees
a single thread: a parked velkthread thread is only a register set saved in
its ucontext_t record on the heap. This extension shows the library's state
in the terms of the library:

  velkthread              the scheduler, the contexts, the locks and the
                          conditions, at once
  velkthread scheduler    the running context, the ready queue, the number
                          of unfinished threads, whether the scheduler
                          (the watcher) has started
  velkthread contexts     every context, in creation order, and what it is
                          doing
  velkthread locks        every lock: free or held, the holder, the waiters
                          in order
  velkthread conditions   every condition: its sleepers in order
  velkthread backtrace [CONTEXT]
                          the stack of a parked context (all of them without
                          an argument), unwound from its saved registers
  velkthread stuck        why the threads that neither run nor are ready
                          wait, and whether anything can ever wake them

and prints lock_t, cond_t and queue_t values as lists of contexts.

A context is named by what a person recognises: "the main thread" (master),
"the scheduler" (bigbrother), and a thread by its entry function and its
argument, as in "threadLockAB(0x0)"; "@ 0x..." after a name is the address
of the context's record.

Everything comes from the library's own record of each context (the
velkthread::context_info beside each ucontext_t, on one list headed by
velkthread::watcher_info), read by field name, so the library must be built
with debug information; any build the project's presets make will do,
optimised or not, with or without the sanitizers, by GCC or Clang. It works
on a live process and on a core file alike: nothing is written to the
program, not even a register.

Load it by hand with "source gdb/velkthread-gdb.py". Installed beside the
library as libvelkthread.so.<version>-gdb.py, gdb loads it by itself when
the program loads the library, from a directory on gdb's auto-load safe-path.

Only x86-64 Linux with glibc is supported: the saved registers are read from
the glibc layout of ucontext_t. It needs gdb 13 or later, built with Python 3.
"""

import os
import re

import gdb
import gdb.printing
import gdb.unwinder

if not hasattr(gdb, "format_address"):
    raise gdb.GdbError("velkthread: the extension needs gdb 13 or later")

# ---- The record layout -------------------------------------------------------

# Indices into ucontext_t.uc_mcontext.gregs (glibc, x86-64) of the registers
# that getcontext and swapcontext save, with gdb's names for them.
SAVED_REGISTERS = {
    "r8": 0,
    "r9": 1,
    "r12": 4,
    "r13": 5,
    "r14": 6,
    "r15": 7,
    "rdi": 8,
    "rsi": 9,
    "rbp": 10,
    "rbx": 11,
    "rdx": 12,
    "rcx": 14,
    "rsp": 15,
    "rip": 16,
}
REG_RIP = SAVED_REGISTERS["rip"]

WORD_MASK = (1 << 64) - 1

# A queue or a list of contexts longer than this is taken for a broken one
# (a loop in its links).
MAX_CHAIN_LENGTH = 1000000

# Deeper than this, a parked context's stack is cut short.
MAX_FRAMES = 64

LOCK_TAG = "__lock_t_"
COND_TAG = "__cond_t_"


def word(value):
    """An integer or pointer value as an unsigned 64-bit number."""
    return int(value) & WORD_MASK


def block_start(function):
    """Where a function symbol's code starts; None for one inlined."""
    try:
        return word(function.value().address)
    except gdb.error:
        return None


def shown_name(name):
    """A C++ name as a person writes it in its own file: without the
    anonymous namespace."""
    return name.replace("(anonymous namespace)::", "")


def bare_function_name(name):
    """'threadLockAB(void*)' -> 'threadLockAB': C++ symbols carry their
    parameter list."""
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i]
    return name


def function_name(address):
    """The name of the function that starts at address, or None."""
    block = gdb.block_for_pc(address)
    while block is not None and not block.is_static:
        if block.function is not None and block_start(block.function) == address:
            return shown_name(bare_function_name(block.function.name))
        block = block.superblock
    name = symbol_at(address)
    return shown_name(bare_function_name(name)) if name is not None else None


def symbol_at(address):
    """The name the symbol table gives what starts at address, also without
    debug information; None if it names nothing there."""
    match = re.search(r"<([^+>]+)>$", gdb.format_address(address))
    if match is None:
        return None
    name = match.group(1)
    if name.startswith("_Z"):  # gdb shows data symbols mangled
        try:
            name = gdb.execute("demangle -l c++ -- " + name, to_string=True).strip()
        except gdb.error:
            pass
    return name


def have_process():
    """Whether there is a program to read: a live process or a core file."""
    return gdb.selected_thread() is not None


def queue_elements(queue):
    """The elements of a queue_t (a value of it or of a pointer to it),
    oldest first."""
    if queue.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
        queue = queue.dereference()
    elements = []
    node = queue["head"]
    while word(node) != 0:
        if len(elements) == MAX_CHAIN_LENGTH:
            raise gdb.GdbError("velkthread: a queue longer than %d: its nodes loop" % MAX_CHAIN_LENGTH)
        elements.append(word(node["data"]))
        node = node["next"]
    return elements


# ---- Where the program keeps its locks and conditions --------------------------
#
# A lock_t or cond_t is found wherever a variable of static storage holds
# one: globals and statics of every scope (a function's statics included),
# members of structures and elements of arrays, however nested. Which
# variables those are depends only on the debug information, so the list of
# places is kept until gdb loads or drops an object file; what each holds is
# read anew by every command.


class Place:
    """A lock or condition a variable holds: its address and how a person
    names it."""

    def __init__(self, tag, address, name, scope, filename, order):
        self.tag = tag
        self.address = address
        # "A", "pair.guard", "table[2].lock"; "worker::guard" for a static
        # of the function worker
        self.name = name if scope is None else "%s::%s" % (scope, name)
        self.scope = scope
        self.filename = filename
        self.order = order

    def heading(self):
        where = self.filename if self.scope is None else "a static of %s, %s" % (self.scope, self.filename)
        return "%s (%s)" % (self.name, where)


_places = None


def _forget_places(_event=None):
    global _places
    _places = None


gdb.events.new_objfile.connect(_forget_places)
gdb.events.clear_objfiles.connect(_forget_places)


def places():
    """Every Place, in source order."""
    global _places
    if _places is None:
        _places = _find_places()
    return _places


def _find_places():
    found = {}
    for block, scope in _static_storage_blocks():
        for symbol in block:
            if not symbol.is_variable or symbol.addr_class != gdb.SYMBOL_LOC_STATIC:
                continue
            try:
                value = symbol.value()
            except gdb.error:
                continue
            filename = os.path.basename(symbol.symtab.filename) if symbol.symtab else "?"
            for index, (name, tag, element) in enumerate(_holders(shown_name(symbol.name), value)):
                address = word(element.address)
                order = (filename, symbol.line, symbol.name, index)
                if address not in found:
                    found[address] = Place(tag, address, name, scope, filename, order)
    return sorted(found.values(), key=lambda place: place.order)


def _static_storage_blocks():
    """(block, function name or None) for the global and static blocks of
    every compilation unit that knows lock_t or cond_t, and for the blocks
    of each of their functions (where a function's statics are)."""
    units = {}
    for typedef in gdb.lookup_static_symbols("lock_t") + gdb.lookup_static_symbols("cond_t"):
        symtab = typedef.symtab
        if symtab is None:
            continue
        static = symtab.static_block()
        units.setdefault((symtab.objfile.filename, static.start, static.end), symtab)
    linetables = {}
    for symtab in units.values():
        global_block, static_block = symtab.global_block(), symtab.static_block()
        yield global_block, None
        yield static_block, None
        for outer in (global_block, static_block):
            for symbol in outer:
                if symbol.is_function:
                    yield from _function_blocks(symbol, linetables)


def _function_blocks(function, linetables):
    """Every block of a function that holds code: gdb lists no block's inner
    blocks, so they are found from the pcs of the function's lines."""
    start = block_start(function)
    if start is None or function.symtab is None:
        return
    top = gdb.block_for_pc(start)
    while top is not None and top.function is None:
        top = top.superblock
    if top is None:
        return
    filename = function.symtab.filename
    if filename not in linetables:
        try:
            linetables[filename] = sorted({word(entry.pc) for entry in function.symtab.linetable()})
        except RuntimeError:
            linetables[filename] = []
    seen = set()
    for pc in linetables[filename]:
        if not top.start <= pc < top.end:
            continue
        block = gdb.block_for_pc(pc)
        while block is not None and not block.is_static and not block.is_global:
            key = (block.start, block.end)
            if key in seen:
                break
            seen.add(key)
            scope = block.function if block.function is not None else _enclosing_function(block)
            yield block, shown_name(bare_function_name(scope.print_name)) if scope is not None else None
            block = block.superblock


def _enclosing_function(block):
    while block is not None and block.function is None:
        block = block.superblock
    return block.function if block is not None else None


_holds_cache = {}


def _holds(kind):
    """Whether a value of this (typedef-stripped) type holds a lock or a
    condition."""
    if kind.code == gdb.TYPE_CODE_ARRAY:
        return _holds(kind.target().strip_typedefs())
    if kind.code != gdb.TYPE_CODE_STRUCT:
        return False
    if kind.tag in (LOCK_TAG, COND_TAG):
        return True
    key = str(kind)
    if "{...}" in key:  # an unnamed structure: its name says nothing
        return any(_holds(f.type.strip_typedefs()) for f in kind.fields() if hasattr(f, "bitpos"))
    if key not in _holds_cache:
        _holds_cache[key] = False  # a structure cannot hold itself
        _holds_cache[key] = any(_holds(f.type.strip_typedefs()) for f in kind.fields() if hasattr(f, "bitpos"))
    return _holds_cache[key]


def _holders(name, value):
    """(name, tag, value) of every lock and condition inside value."""
    kind = value.type.strip_typedefs()
    if not _holds(kind):
        return
    if kind.code == gdb.TYPE_CODE_ARRAY:
        low, high = kind.range()
        for i in range(low, high + 1):
            yield from _holders("%s[%d]" % (name, i), value[i])
    elif kind.tag in (LOCK_TAG, COND_TAG):
        yield name, kind.tag, value
    else:
        for f in kind.fields():
            if not hasattr(f, "bitpos"):  # a static member: a variable of its own
                continue
            if f.is_base_class:
                yield from _holders(name, value[f])
            elif f.name:
                yield from _holders("%s.%s" % (name, f.name), value[f])
            else:  # an unnamed member structure: its members are the parent's
                yield from _holders(name, value[f])


# ---- The library's state, read once per command -----------------------------------


class Context:
    """One context as the library records it."""

    def __init__(self, library, info):
        self.library = library
        self.address = word(info["context"])
        self.entry = word(info["entry"])
        self.arg = word(info["arg"])
        self.number = int(info["number"])
        self.state = library.state_names.get(int(info["state"]), "unknown")
        self.waits_for = word(info["waits_for"])
        self.locks_held = int(info["locks_held"])
        record = gdb.Value(self.address).cast(library.context_pointer).dereference()
        stack = record["uc_stack"]
        self.stack_bottom = word(stack["ss_sp"])
        self.stack_size = int(stack["ss_size"])
        self.saved_pc = word(record["uc_mcontext"]["gregs"][REG_RIP])
        self.record = record

    def is_scheduler(self):
        return self.address == self.library.scheduler_address

    def is_main(self):
        return self.address == self.library.master

    def is_thread(self):
        return not self.is_scheduler() and not self.is_main()

    def has_run(self):
        """A thread's record points at thread_start until it first gives up
        the processor."""
        if not self.is_thread() or self.library.executing() is self:
            return True
        return self.saved_pc != self.library.thread_start

    def short_name(self):
        if self.is_main():
            return "the main thread"
        if self.is_scheduler():
            return "the scheduler"
        entry = self.library.function_name(self.entry) if self.entry != 0 else None
        if entry is None:
            return "a thread"
        return "%s(%#x)" % (entry, self.arg)

    def name(self, finished=True):
        """Its short name and its record's address; "(finished)" after a
        finished thread's unless told not to."""
        text = "%s @ %#x" % (self.short_name(), self.address)
        return text + " (finished)" if finished and self.state == "finished" else text

    def stack_holds(self, sp):
        return self.stack_bottom != 0 and self.stack_bottom <= sp < self.stack_bottom + self.stack_size


class Sync:
    """A lock or a condition: where it is, what it is called, what it
    holds."""

    def __init__(self, library, tag, address, place):
        self.tag = tag
        self.address = address
        self.place = place
        pointer = library.lock_pointer if tag == LOCK_TAG else library.cond_pointer
        self.value = gdb.Value(address).cast(pointer).dereference()
        self.set_up = word(self.value["waiting"]) != 0
        self.waiters = queue_elements(self.value["waiting"]) if self.set_up else []
        self.holder = None
        if tag == LOCK_TAG and int(self.value["locked"]) != 0:
            self.holder = word(self.value["owner"])

    def kind(self):
        return "lock" if self.tag == LOCK_TAG else "condition"

    def label(self):
        """How a sentence names it: 'A'; without a variable whose debug
        information says it holds it, the name the symbol table gives its
        address, or the address."""
        if self.place is not None:
            return self.place.name
        name = symbol_at(self.address)
        return shown_name(name) if name is not None else "at %#x" % self.address

    def heading(self):
        if self.place is not None:
            return "%s %s" % (self.kind(), self.place.heading())
        name = symbol_at(self.address)
        if name is None:
            return "%s @ %#x (no variable holds it: found as what a context waits for)" % (self.kind(), self.address)
        return "%s %s @ %#x (found as what a context waits for)" % (self.kind(), shown_name(name), self.address)


class Library:
    """The library's state and the addresses the extension needs, as they
    are at the moment it is made: each command makes one and reads through
    it, so that each part of the state is read once."""

    def __init__(self):
        if not have_process():
            raise gdb.GdbError("velkthread: no program to look at: run it, or load a core file")
        self.bigbrother = self._global("bigbrother")
        self.scheduler_address = word(self.bigbrother.address)
        self.master = word(self._global("master"))
        self.running = word(self._global("running"))
        self.ready = self._global("ready")
        self.thread_ctr = int(self._global("thread_ctr"))
        self.watcher_info = self._global("velkthread::watcher_info")
        self.context_pointer = self.bigbrother.type.pointer()
        self.lock_pointer = gdb.lookup_type("lock_t").pointer()
        self.cond_pointer = gdb.lookup_type("cond_t").pointer()
        state_type = self.watcher_info["state"].type.strip_typedefs()
        self.state_names = {f.enumval: f.name.rsplit("::", 1)[-1] for f in state_type.fields()}
        self.thread_watcher = self._function(gdb.lookup_global_symbol("thread_watcher"), "thread_watcher")
        start = gdb.lookup_static_symbol("(anonymous namespace)::thread_start") or gdb.lookup_static_symbol(
            "thread_start"
        )
        self.thread_start = self._function(start, "thread_start")
        main = gdb.lookup_global_symbol("main")
        self.main = block_start(main) if main is not None else None
        self._contexts = None
        self._name_counts = None
        self._function_names = {}
        self._executing = False  # not found out yet
        self._syncs = None

    @staticmethod
    def _global(name):
        symbol = gdb.lookup_global_symbol(name) or gdb.lookup_static_symbol(name)
        if symbol is None:
            raise gdb.GdbError("velkthread: no symbol %r: is libvelkthread loaded, with its debug information?" % name)
        return symbol.value()

    @staticmethod
    def _function(symbol, name):
        if symbol is None:
            raise gdb.GdbError("velkthread: no function %r in libvelkthread's debug information" % name)
        return word(symbol.value().address)

    def not_initialised(self):
        """What to say instead of the state while thread_libinit has not
        set it up; None once it has."""
        if self.master == 0:
            return "thread_libinit has not run yet"
        if word(self.ready) == 0:
            return "thread_libinit has not finished yet"
        return None

    def function_name(self, address):
        if address not in self._function_names:
            self._function_names[address] = function_name(address)
        return self._function_names[address]

    # ---- The contexts ----

    def contexts(self):
        """Every context on the library's list, in creation order: the
        scheduler, the main thread, then the threads (finished ones only
        while locks name them their holder)."""
        if self._contexts is None:
            contexts = {}
            head = word(self.watcher_info.address)
            info = self.watcher_info
            while True:
                try:
                    context = Context(self, info)
                    following = word(info["next"])
                except gdb.MemoryError:
                    raise gdb.GdbError(
                        "velkthread: the list of contexts is broken (unreadable at %#x)" % word(info.address)
                    )
                contexts[context.address] = context
                if following == head:
                    break
                if len(contexts) == MAX_CHAIN_LENGTH:
                    raise gdb.GdbError("velkthread: more than %d contexts: the list loops" % MAX_CHAIN_LENGTH)
                info = gdb.Value(following).cast(self.watcher_info.type.pointer()).dereference()
            self._contexts = contexts
        return self._contexts

    def context(self, address):
        """The Context whose record is at address, or None."""
        return self.contexts().get(address)

    def scheduler(self):
        return self.contexts()[self.scheduler_address]

    def name(self, address):
        """What a person recognises a context by, with its record's address."""
        if address == 0:
            return "none"
        context = self.context(address)
        if context is not None:
            return context.name()
        if self.is_freed_running(address):
            return "a finished thread @ %#x (its record is freed)" % address
        return "%#x (not a context: freed, or never one)" % address

    def short_name(self, address):
        """A context's short name, with its address only when another
        context has the same."""
        context = self.context(address)
        if context is None:
            return "a finished thread" if self.is_freed_running(address) else "%#x" % address
        if self._name_counts is None:
            self._name_counts = {}
            for other in self.contexts().values():
                self._name_counts[other.short_name()] = self._name_counts.get(other.short_name(), 0) + 1
        name = context.short_name()
        return name + " @ %#x" % address if self._name_counts[name] > 1 else name

    def is_freed_running(self, address):
        """The watcher frees a finished thread's record while `running`
        still names it, until it takes the next context."""
        return address == self.running and address != 0 and self.context(address) is None

    # ---- Where the processor is ----

    def executing(self):
        """The Context whose code is executing: the one on whose stack gdb
        stopped (the main thread runs on the process's own stack). None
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
        return self.scheduler().state != "unstarted" or (executing is not None and executing.is_scheduler())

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
                        try:
                            syncs[context.waits_for] = Sync(self, tag_waited, context.waits_for, None)
                        except gdb.MemoryError:
                            pass
            self._syncs = list(syncs.values())
            self._sync_by_address = syncs
        return [sync for sync in self._syncs if sync.tag == tag]

    def sync_at(self, tag, address):
        self.syncs(tag)
        sync = self._sync_by_address.get(address)
        return sync if sync is not None and sync.tag == tag else None

    # ---- What a context is doing ----

    def doing(self, context):
        """What a context is doing, in a few words."""
        state = context.state
        if state == "unstarted":
            text = "not started (it will start in thread_watcher)"
        elif state == "ready":
            text = "ready" if context.has_run() else "ready, has not run yet (it will start in thread_start)"
        elif state == "running":
            text = "running"
        elif state == "blocked":
            lock = self.sync_at(LOCK_TAG, context.waits_for)
            text = "blocked in thread_lock on lock %s" % (lock.label() if lock else "at %#x" % context.waits_for)
        elif state == "sleeping":
            cond = self.sync_at(COND_TAG, context.waits_for)
            text = "asleep in thread_wait on condition %s" % (cond.label() if cond else "at %#x" % context.waits_for)
        elif state == "waiting_all":
            text = "waiting in thread_waitall"
        elif state == "scheduling":
            if self.running != 0:
                text = "switched to " + self.name(self.running)
            else:
                text = "switched to a context that is giving the processor back"
        elif state == "finished":
            if context.stack_bottom != 0:
                text = "finished (its entry function has returned; the scheduler frees it next)"
            else:
                held = "a lock" if context.locks_held == 1 else "%d locks" % context.locks_held
                text = "finished, still the holder of %s (its stack is freed, its record kept)" % held
        else:
            text = "in an unknown state"
        if self.executing() is context and state == "unstarted":
            text = "starting"
        elif self.executing() is context and state != "running":
            # A context giving up the processor has recorded where it goes
            # but executes until its switch is made.
            text += ", still executing"
        return text


def print_lines(lines):
    gdb.write("".join(line + "\n" for line in lines))


def field(label, text, width):
    return "%-*s %s" % (width, label + ":", text)


def numbered(library, label, addresses, width):
    """A labelled list of contexts, one per line, oldest first."""
    if not addresses:
        return [field(label, "none", width)]
    lines = []
    for i, address in enumerate(addresses, 1):
        text = "%d. %s" % (i, library.name(address))
        lines.append(field(label, text, width) if i == 1 else " " * (width + 1) + text)
    return lines


# ---- Reports ------------------------------------------------------------------------


def scheduler_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    width = len("unfinished threads:")
    lines = [field("scheduler", "started" if library.scheduler_started() else "not started", width)]
    running = "none (between contexts)" if library.running == 0 else library.name(library.running)
    lines.append(field("running", running, width))
    executing = library.executing()
    if executing is not None and executing.address != library.running:
        lines.append(field("executing", executing.name(), width))
    lines += numbered(library, "ready queue", queue_elements(library.ready), width)
    lines.append(field("unfinished threads", str(library.thread_ctr), width))
    return lines


def contexts_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = ["contexts (in creation order):"]
    for context in library.contexts().values():
        lines.append("  %d. %s: %s" % (context.number, context.name(finished=False), library.doing(context)))
    if library.is_freed_running(library.running):
        lines.append("  -  %s" % library.name(library.running))
    return lines


def sync_reports(library, tag):
    syncs = library.syncs(tag)
    if not syncs:
        return ["no lock_t variables" if tag == LOCK_TAG else "no cond_t variables"]
    lines = []
    for sync in syncs:
        lines.append(sync.heading())
        if not sync.set_up:
            lines.append(
                "  not set up: %s has not run" % ("thread_lock_init" if tag == LOCK_TAG else "thread_cond_init")
            )
        elif tag == LOCK_TAG:
            holder = "none (free)" if sync.holder is None else library.name(sync.holder)
            lines.append(field("  holder", holder, 10))
            lines += numbered(library, "  waiting", sync.waiters, 10)
        else:
            lines += numbered(library, "  sleeping", sync.waiters, 11)
    return lines


def whole_report(library):
    lines = scheduler_report(library)
    if library.not_initialised() is None:
        lines += [""] + contexts_report(library)
    return lines + [""] + sync_reports(library, LOCK_TAG) + [""] + sync_reports(library, COND_TAG)


# ---- Why the program is stuck -------------------------------------------------------


def stuck_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting + ": no thread exists yet"]
    name = library.short_name
    contexts = [c for c in library.contexts().values() if not c.is_scheduler()]
    can_act = [c for c in contexts if c.is_thread() and c.state in ("running", "ready")]
    acting = ", ".join(name(c.address) for c in can_act) if can_act else "none"
    lines = ["unfinished threads: %d (running or ready: %s)" % (library.thread_ctr, acting)]
    main = library.context(library.master)
    if main.state == "waiting_all":
        lines.append("the main thread waits in thread_waitall: the scheduler resumes it once nothing is ready.")
    blocked_on = {}  # context address -> the lock it is blocked on
    for context in contexts:
        if context.state != "blocked":
            continue
        lock = library.sync_at(LOCK_TAG, context.waits_for)
        if lock is None:
            lines.append(
                "%s is blocked in thread_lock on a lock at %#x that cannot be read."
                % (name(context.address), context.waits_for)
            )
            continue
        blocked_on[context.address] = lock
        lines.append(_blocked_line(library, context, lock))
    for cond in library.syncs(COND_TAG):
        sleepers = [library.context(a) for a in cond.waiters]
        sleepers = [c for c in sleepers if c is not None and c.state == "sleeping" and c.waits_for == cond.address]
        if sleepers:
            lines.append(_sleepers_line(library, cond, sleepers, can_act))
    for context in contexts:
        if context.state == "finished" and context.locks_held > 0:
            held = [s.label() for s in library.syncs(LOCK_TAG) if s.holder == context.address]
            what = "lock " + ", ".join(held) if held else "%d lock(s) no variable holds" % context.locks_held
            lines.append(
                "%s finished while holding %s: a lock is released only by its holder, so it stays "
                "held for good." % (name(context.address), what)
            )
    lines += _cycles(library, blocked_on)
    if len(lines) == 1:
        lines.append("nothing is stuck: every unfinished thread is running or ready.")
    return lines


def _sleepers_line(library, cond, sleepers, can_act):
    names = ", ".join(library.short_name(c.address) for c in sleepers)
    label = cond.label()
    if len(sleepers) == 1:
        line = "%s sleeps in thread_wait on condition %s: only a thread_signal on %s wakes it" % (names, label, label)
    else:
        line = "%s sleep in thread_wait on condition %s, oldest first: each thread_signal on %s wakes the oldest" % (
            names,
            label,
            label,
        )
    if any(c.is_main() for c in sleepers):
        line += "; the scheduler also resumes the main thread whenever nothing is ready"
    elif not can_act:
        line += "; no thread is running or ready to signal %s, so %s never woken, unless the main thread signals it" % (
            label,
            "it is" if len(sleepers) == 1 else "they are",
        )
    return line + "."


def _blocked_line(library, context, lock):
    name = library.short_name
    line = "%s is blocked in thread_lock on lock %s" % (name(context.address), lock.label())
    if lock.holder is None:
        line += ", which is free"
        if context.is_main():
            line += ": the main thread was resumed without it, since nothing else was ready"
        return line + "."
    holder = library.context(lock.holder)
    line += ", which %s holds" % name(lock.holder)
    if holder is None or holder.state == "finished":
        line += "; %s has finished, so nothing can release %s: %s never runs again" % (
            name(lock.holder),
            lock.label(),
            name(context.address),
        )
    elif holder.state == "sleeping":
        cond = library.sync_at(COND_TAG, holder.waits_for)
        line += "; %s sleeps on condition %s and must be signalled first" % (
            name(lock.holder),
            cond.label() if cond else "at %#x" % holder.waits_for,
        )
    elif holder.state == "blocked":
        waited = library.sync_at(LOCK_TAG, holder.waits_for)
        line += "; %s is itself blocked on lock %s" % (
            name(lock.holder),
            waited.label() if waited else "at %#x" % holder.waits_for,
        )
    elif holder.state in ("running", "ready"):
        line += "; it runs on once %s releases the lock" % name(lock.holder)
    if context.is_main():
        line += "; when nothing else is ready, the scheduler resumes the main thread anyway, without the lock"
    return line + "."


def _cycles(library, blocked_on):
    """The wait-for cycles: each context blocked on a lock waits for that
    lock's holder; a cycle of them is a deadlock."""
    name = library.short_name
    reported = set()
    lines = []
    order = sorted(blocked_on, key=lambda address: library.context(address).number)
    for start in order:
        path = []
        address = start
        while address in blocked_on and address not in path and address not in reported:
            path.append(address)
            address = blocked_on[address].holder
        if address not in path:
            reported.update(path)
            continue
        cycle = path[path.index(address) :]
        reported.update(path)
        first = min(range(len(cycle)), key=lambda i: library.context(cycle[i]).number)
        cycle = cycle[first:] + cycle[:first]
        parts = []
        for i, member in enumerate(cycle):
            held = blocked_on[cycle[i - 1]].label()
            parts.append("%s holds %s and waits for %s" % (name(member), held, blocked_on[member].label()))
        if len(cycle) == 1:
            lines.append(parts[0] + ": it waits for itself.")
        else:
            lines.append(
                "; ".join(parts) + ": a deadlock. None of them can go on, since only a lock's holder releases it."
            )
    return lines


# ---- Backtraces of parked contexts ------------------------------------------------


class FrameId:
    """The identity of the frame the parked view starts from."""

    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class ParkedContextUnwinder(gdb.unwinder.Unwinder):
    """While a parked context is viewed, the first frame gdb asks it about
    (the newest of gdb's own that is not inlined) is given the registers
    saved in the context's record as its caller's. gdb then unwinds the
    parked stack from there as it unwinds any caller: a saved instruction
    pointer is a return address, so it shows the call that parked the
    context. Nothing is written to the program, so this works on a core
    file too."""

    def __init__(self):
        super().__init__("velkthread parked context")
        self.saved = None  # register name -> value, while a view is on
        self.level = None  # the level of the frame it takes over

    def __call__(self, pending_frame):
        if self.saved is None:
            return None
        level = pending_frame.level()
        if self.level is None:
            self.level = level
        elif level != self.level:
            return None
        sp = pending_frame.read_register("rsp")
        # The frame is given the lowest stack address there is, so that gdb,
        # which expects a caller's frame above its callee's on one stack,
        # accepts the parked stack (anywhere in memory) as its caller.
        info = pending_frame.create_unwind_info(FrameId(gdb.Value(0).cast(sp.type), pending_frame.read_register("rip")))
        for name, value in self.saved.items():
            info.add_saved_register(name, gdb.Value(value).cast(pending_frame.read_register(name).type))
        return info


UNWINDER = ParkedContextUnwinder()


def parked_frames(record, bottom):
    """The frames of a parked context as gdb's backtrace shows them, newest
    first, down to the one running the function at address bottom
    (thread_start, thread_watcher or main)."""
    gregs = record["uc_mcontext"]["gregs"]
    saved = {name: word(gregs[index]) for name, index in SAVED_REGISTERS.items()}
    selected = gdb.selected_frame().level()
    # gdb unwinds no frame past main unless told to, and the frame the view
    # starts from may be main's.
    past_main = gdb.parameter("backtrace past-main")
    gdb.execute("set backtrace past-main on", to_string=True)
    UNWINDER.saved, UNWINDER.level = saved, None
    gdb.invalidate_cached_frames()
    try:
        frame = gdb.newest_frame()
        while frame is not None and (UNWINDER.level is None or frame.level() <= UNWINDER.level):
            frame = frame.older()
        lines = []
        while frame is not None and len(lines) < MAX_FRAMES:
            lines.append(frame_line(len(lines), frame))
            function = frame.function()
            if function is not None and block_start(function) == bottom:
                return lines
            older = frame.older()
            if older is None:
                reason = frame.unwind_stop_reason()
                if reason not in (gdb.FRAME_UNWIND_NO_REASON, gdb.FRAME_UNWIND_OUTERMOST):
                    lines.append("(gdb cannot unwind further: %s)" % gdb.frame_stop_reason_string(reason))
            frame = older
        return lines
    finally:
        UNWINDER.saved = None
        gdb.execute("set backtrace past-main %s" % ("on" if past_main else "off"), to_string=True)
        gdb.invalidate_cached_frames()
        frame = gdb.newest_frame()
        while frame.level() < selected and frame.older() is not None:
            frame = frame.older()
        frame.select()


def frame_line(level, frame):
    """A frame as gdb's backtrace shows it, numbered from the parked
    context's newest frame."""
    frame.select()
    shown = gdb.execute("frame", to_string=True).split("\n", 1)[0]
    return re.sub(r"^#\d+ *", lambda match: "#%-3d" % level, shown)


def backtrace_lines(library, context):
    """The lines showing where a context is, headed by its name."""
    if library.executing() is context:
        return [context.name() + ": executing now (its frames are gdb's own: backtrace)"]
    title = "%s: %s" % (context.name(finished=False), library.doing(context))
    if context.state in ("unstarted", "finished") or not context.has_run():
        return [title]  # no frames to show
    if context.is_scheduler():
        bottom = library.thread_watcher
    elif context.is_main():
        bottom = library.main
    else:
        bottom = library.thread_start
    return [title] + parked_frames(context.record, bottom)


def backtrace_all(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = []
    for context in library.contexts().values():
        lines += backtrace_lines(library, context) + [""]
    if library.is_freed_running(library.running):
        lines += [library.name(library.running) + ": it has no frames any more", ""]
    return lines[:-1]


# ---- Commands ------------------------------------------------------------------------


class VelkthreadCommand(gdb.Command):
    """Show velkthread's scheduler, contexts, locks and conditions.

    Without a subcommand, shows what "velkthread scheduler", "velkthread
    contexts", "velkthread locks" and "velkthread conditions" show. Contexts are
    named "the main thread", "the scheduler", or by a thread's entry function
    and argument, each followed by "@" and the address of its record."""

    def __init__(self):
        super().__init__("velkthread", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE, True)

    def invoke(self, argument, from_tty):
        print_lines(whole_report(Library()))


class SchedulerCommand(gdb.Command):
    """Show the running context, the ready queue (oldest first), the number
    of unfinished threads and whether the scheduler has started."""

    def __init__(self):
        super().__init__("velkthread scheduler", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(scheduler_report(Library()))


class ContextsCommand(gdb.Command):
    """Show every context in creation order, with its number and what it is
    doing: ready, running, blocked on a lock, asleep on a condition, waiting in
    thread_waitall, or finished (a finished thread is kept while it still holds
    a lock)."""

    def __init__(self):
        super().__init__("velkthread contexts", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(contexts_report(Library()))


class LocksCommand(gdb.Command):
    """Show every lock: free or held, its holder, its waiters (oldest first).

    A lock is found wherever a variable of static storage holds one (globals,
    statics of any scope, members and array elements), and wherever a context
    is blocked on one."""

    def __init__(self):
        super().__init__("velkthread locks", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = Library()
        print_lines(_unset_note(library) + sync_reports(library, LOCK_TAG))


class ConditionsCommand(gdb.Command):
    """Show every condition and its sleepers (oldest first), found as locks
    are (see "help velkthread locks")."""

    def __init__(self):
        super().__init__("velkthread conditions", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = Library()
        print_lines(_unset_note(library) + sync_reports(library, COND_TAG))


def _unset_note(library):
    waiting = library.not_initialised()
    return [waiting] if waiting is not None else []


class BacktraceCommand(gdb.Command):
    """Show where a parked context is stopped: velkthread backtrace [CONTEXT]

    CONTEXT is an expression for a context's record: a ucontext_t pointer such
    as A.owner, running or master, the record itself such as bigbrother, or an
    address printed after "@". Without it, every context is shown. The stack is
    unwound from the registers saved in the record, as gdb unwinds a caller's
    frame, so frame #0 is the call that parked the context; nothing is written
    to the program, and it works on a core file too."""

    def __init__(self):
        super().__init__("velkthread backtrace", gdb.COMMAND_STACK, gdb.COMPLETE_EXPRESSION)

    def invoke(self, argument, from_tty):
        library = Library()
        if not argument.strip():
            print_lines(backtrace_all(library))
            return
        address = self._record_address(library, argument)
        if address == 0:
            raise gdb.GdbError(
                "velkthread: %s is a null pointer, not a context (running is null while the processor passes "
                "between contexts)" % argument.strip()
            )
        waiting = library.not_initialised()
        if waiting is not None:
            raise gdb.GdbError("velkthread: " + waiting)
        context = library.context(address)
        if context is None:
            if library.is_freed_running(address):
                print_lines([library.name(address) + ": it has no frames any more"])
                return
            raise gdb.GdbError(
                "velkthread: %#x is not the record of a context (not on the library's list: freed, or never one)"
                % address
            )
        print_lines(backtrace_lines(library, context))

    @staticmethod
    def _record_address(library, expression):
        value = gdb.parse_and_eval(expression)
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_STRUCT:
            return word(value.address)
        return word(value.cast(library.context_pointer))


class StuckCommand(gdb.Command):
    """Explain why the program is stuck, or would be.

    For each context that neither runs nor is ready: what it waits for (a lock
    and who holds it, a condition and that only a signal wakes it); then the
    wait-for cycles among the blocked threads (deadlocks), locks whose holder
    has finished, and sleepers that no running or ready thread can signal."""

    def __init__(self):
        super().__init__("velkthread stuck", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(stuck_report(Library()))


VelkthreadCommand()
SchedulerCommand()
ContextsCommand()
LocksCommand()
ConditionsCommand()
BacktraceCommand()
StuckCommand()


# ---- Pretty-printers -------------------------------------------------------------------


def print_elements():
    """gdb's "print elements" limit, None when unlimited."""
    limit = gdb.parameter("print elements")
    return None if limit is None or limit == 0 else int(limit)


def name_list(library, addresses):
    limit = print_elements()
    shown = addresses if limit is None else addresses[:limit]
    more = ["..."] if len(shown) < len(addresses) else []
    return "[" + ", ".join([library.name(address) for address in shown] + more) + "]"


class Printer:
    def __init__(self, value):
        self.value = value

    def library(self):
        try:
            return Library()
        except (gdb.error, gdb.GdbError):
            return None

    def to_string(self):
        library = self.library()
        if library is None:
            # No program, or the library is not loaded: the fields as they are.
            return self.value.format_string(raw=True)
        try:
            return self.describe(library)
        except (gdb.error, gdb.GdbError):
            return self.value.format_string(raw=True)


class LockPrinter(Printer):
    """lock_t: 'held by HOLDER, waiting: [...]' or 'free'."""

    def describe(self, library):
        if word(self.value["waiting"]) == 0:
            return "not set up (thread_lock_init has not run)"
        waiters = queue_elements(self.value["waiting"])
        if int(self.value["locked"]) == 0:
            return "free" + (", waiting: " + name_list(library, waiters) if waiters else "")
        return "held by %s, waiting: %s" % (library.name(word(self.value["owner"])), name_list(library, waiters))


class CondPrinter(Printer):
    """cond_t: 'sleeping: [...]'."""

    def describe(self, library):
        if word(self.value["waiting"]) == 0:
            return "not set up (thread_cond_init has not run)"
        return "sleeping: " + name_list(library, queue_elements(self.value["waiting"]))


class QueuePrinter:
    """queue_t: its elements, oldest first, named when they are contexts,
    as an array: "set print elements" limits how many are read and shown."""

    def __init__(self, value):
        self.value = value
        self._library = None

    def to_string(self):
        return "queue of %d" % int(self.value["size"])

    def display_hint(self):
        return "array"

    def children(self):
        try:
            library = Library()
            library.contexts()
        except (gdb.error, gdb.GdbError):
            library = None
        node = self.value["head"]
        index = 0
        while word(node) != 0 and index < MAX_CHAIN_LENGTH:
            data = word(node["data"])
            yield "[%d]" % index, library.name(data) if library is not None else "%#x" % data
            node = node["next"]
            index += 1


def printers():
    collection = gdb.printing.RegexpCollectionPrettyPrinter("velkthread")
    collection.add_printer("lock_t", "^__lock_t_$", LockPrinter)
    collection.add_printer("cond_t", "^__cond_t_$", CondPrinter)
    collection.add_printer("queue_t", "^__queue_t$", QueuePrinter)
    return collection


# Auto-loaded, the printers and the unwinder belong to the library's objfile;
# sourced by hand, to gdb as a whole.
gdb.printing.register_pretty_printer(gdb.current_objfile(), printers(), replace=True)
gdb.unwinder.register_unwinder(gdb.current_objfile(), UNWINDER, replace=True)
