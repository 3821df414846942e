"""gdb commands and pretty-printers for programs that use libvelkthread.

Every velkthread thread runs on the process's one kernel thread, so gdb sees
a single thread: a parked velkthread thread is only a register set saved in
its ucontext_t record on the heap. This extension shows the library's state
in the terms of the library:

  velkthread              everything below, at once
  velkthread scheduler    the running context, the ready queue, the number
                          of unfinished threads, whether the scheduler
                          (the watcher) has started
  velkthread locks        every lock_t variable: free or held, the holder,
                          the waiters in order
  velkthread conditions   every cond_t variable: its sleepers in order
  velkthread backtrace [CONTEXT]
                          the stack of a parked context (all of them without
                          an argument), unwound from its saved registers

and prints lock_t, cond_t and queue_t values as lists of contexts.

A context is named by what a person recognises: "the main thread" (master),
"the scheduler" (bigbrother), and a thread by its entry function and its
argument, as in "threadLockAB(0x0)"; "@ 0x..." after a name is the address
of the context's record.

Load it by hand with "source gdb/velkthread-gdb.py". Installed beside the
library as libvelkthread.so.<version>-gdb.py, gdb loads it by itself when
the program loads the library, from a directory on gdb's auto-load safe-path.

Only x86-64 Linux with glibc is supported: the saved registers are read from
the glibc layout of ucontext_t. It needs gdb 13 or later (for
gdb.format_address), built with Python.
"""

import re

import gdb
import gdb.printing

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

# A queue longer than this is taken for a broken one (a loop in its nodes).
MAX_QUEUE_LENGTH = 100000


def word(value):
    """An integer or pointer value as an unsigned 64-bit number."""
    return int(value) & WORD_MASK


def block_start(function):
    """Where a function symbol's code starts; None for one inlined."""
    try:
        return word(function.value().address)
    except gdb.error:
        return None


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


# ---- The library -------------------------------------------------------------


class Library:
    """The library's state and the addresses the extension needs, as they
    are at the moment it is made: make a new one after the program ran."""

    def __init__(self):
        self.bigbrother = self._global("bigbrother")
        self.scheduler_record = word(self.bigbrother.address)
        self.master = word(self._global("master"))
        self.running = word(self._global("running"))
        self.ready = self._global("ready")
        self.thread_ctr = int(self._global("thread_ctr"))
        self.context_pointer = self.bigbrother.type.pointer()
        self.thread_watcher = self._function(gdb.lookup_global_symbol("thread_watcher"), "thread_watcher")
        start = gdb.lookup_static_symbol("(anonymous namespace)::thread_start") or gdb.lookup_static_symbol(
            "thread_start"
        )
        self.thread_start = self._function(start, "thread_start")
        try:
            self.record_pointer = gdb.lookup_type("velkthread::context_record").pointer()
        except gdb.error:
            raise gdb.GdbError("velkthread: no type velkthread::context_record in libvelkthread's debug information")
        self._executing = False  # not found out yet

    @staticmethod
    def _global(name):
        symbol = gdb.lookup_global_symbol(name)
        if symbol is None:
            raise gdb.GdbError(
                "velkthread: no symbol %r: is libvelkthread loaded, with its debug information?" % name
            )
        return symbol.value()

    @staticmethod
    def _function(symbol, name):
        if symbol is None:
            raise gdb.GdbError("velkthread: no function %r in libvelkthread's debug information" % name)
        return word(symbol.value().address)

    def initialised(self):
        return word(self.ready) != 0

    def record(self, address):
        return gdb.Value(address).cast(self.context_pointer).dereference()

    # ---- Where the processor is ----

    def executing_stack_pointer(self):
        """The stack pointer of the code gdb stopped in, or None without a
        live process."""
        if gdb.selected_thread() is None:
            return None
        return word(gdb.newest_frame().read_register("rsp"))

    def stack_holds(self, address, sp):
        stack = self.record(address)["uc_stack"]
        bottom = word(stack["ss_sp"])
        return bottom != 0 and bottom <= sp < bottom + int(stack["ss_size"])

    def executing(self):
        """The record of the context whose code is executing: the scheduler
        or a thread when gdb stopped on its heap stack, otherwise the main
        thread (which runs on the process's own stack). None without a
        process or before thread_libinit."""
        if self._executing is False:
            self._executing = self._find_executing()
        return self._executing

    def _find_executing(self):
        sp = self.executing_stack_pointer()
        if sp is None or not self.initialised():
            return None
        if self.stack_holds(self.scheduler_record, sp):
            return self.scheduler_record
        # A thread giving up the processor has cleared `running` but is on
        # some queue already.
        for address in known_contexts(self):
            if self.is_thread(address) and self.stack_holds(address, sp):
                return address
        return self.master

    def scheduler_started(self):
        # makecontext points the watcher's saved instruction pointer at
        # thread_watcher; from its first switch away on, the record holds a
        # place inside the loop instead.
        if self.executing() == self.scheduler_record:
            return True
        return word(self.bigbrother["uc_mcontext"]["gregs"][REG_RIP]) != self.thread_watcher

    # ---- Naming contexts ----

    def is_thread(self, address):
        """Whether address looks like a thread's record: thread_create links
        every thread to the scheduler."""
        if address in (0, self.master, self.scheduler_record):
            return False
        try:
            return word(self.record(address)["uc_link"]) == self.scheduler_record
        except gdb.MemoryError:
            return False

    def thread_started(self, address):
        return word(self.record(address)["uc_mcontext"]["gregs"][REG_RIP]) != self.thread_start

    def thread_entry(self, address):
        """(entry function address, argument) of a thread's record, as the
        library keeps them beside its ucontext_t."""
        info = gdb.Value(address).cast(self.record_pointer).dereference()["info"]
        return word(info["entry"]), word(info["arg"])

    def name(self, address):
        """What a person recognises a context by, with its record's address."""
        if address == 0:
            return "none"
        if address == self.master:
            return "the main thread @ %#x" % address
        if address == self.scheduler_record:
            return "the scheduler @ %#x" % address
        if not self.is_thread(address):
            return "%#x" % address
        try:
            start = self.thread_entry(address)
        except gdb.MemoryError:
            start = None
        entry_name = function_name(start[0]) if start is not None else None
        if entry_name is None:
            return "a thread @ %#x" % address
        return "%s(%#x) @ %#x" % (entry_name, start[1], address)


def function_block(pc, is_wanted):
    """The block of the function (not of a function inlined into it) that
    holds pc, when is_wanted accepts its symbol; else None."""
    block = gdb.block_for_pc(pc)
    while block is not None and not block.is_static:
        if block.function is not None and is_wanted(block.function):
            return block
        block = block.superblock
    return None


def function_name(address):
    """The name of the function that starts at address, or None."""
    block = function_block(address, lambda function: block_start(function) == address)
    if block is not None:
        return bare_function_name(block.function.name)
    # Without debug information: "0x... <name>" when gdb knows a symbol there.
    match = re.search(r"<([^+>]+)>$", gdb.format_address(address))
    return bare_function_name(match.group(1)) if match else None


# ---- Queues, locks and conditions ------------------------------------------------


def queue_elements(queue):
    """The elements of a queue_t (a value of it or of a pointer to it),
    oldest first."""
    if queue.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
        queue = queue.dereference()
    elements = []
    node = queue["head"]
    while word(node) != 0:
        if len(elements) == MAX_QUEUE_LENGTH:
            raise gdb.GdbError("velkthread: a queue longer than %d: its nodes loop" % MAX_QUEUE_LENGTH)
        elements.append(word(node["data"]))
        node = node["next"]
    return elements


def name_list(library, addresses):
    return "[" + ", ".join(library.name(address) for address in addresses) + "]"


def lock_state(library, lock):
    """(holder or None when free, waiters); None when the lock has no
    waiting queue yet (thread_lock_init has not run)."""
    if word(lock["waiting"]) == 0:
        return None
    holder = word(lock["owner"]) if int(lock["locked"]) != 0 else None
    return holder, queue_elements(lock["waiting"])


def condition_sleepers(cond):
    """The sleepers, oldest first; None before thread_cond_init."""
    if word(cond["waiting"]) == 0:
        return None
    return queue_elements(cond["waiting"])


# ---- Finding the program's locks and conditions ---------------------------------

LOCK_TAG = "__lock_t_"
COND_TAG = "__cond_t_"


def sync_variables(tag):
    """Every lock_t (tag LOCK_TAG) or cond_t (COND_TAG) variable at file scope
    in the program and its libraries, array elements one by one, as
    (name, file, value), in source order."""
    found = {}
    # Each compilation unit that includes velkthread.h has its own lock_t
    # typedef: those units are the only ones whose variables can be locks.
    for typedef in gdb.lookup_static_symbols("lock_t"):
        symtab = typedef.symtab
        for block in (symtab.static_block(), symtab.global_block()):
            for symbol in block:
                if not symbol.is_variable or symbol.needs_frame:
                    continue
                elements = _elements_of(symbol.name, symbol.value(), tag)
                for index, (name, element) in enumerate(elements):
                    place = (symbol.symtab.filename, symbol.line, symbol.name, index)
                    found.setdefault(word(element.address), (place, name, element))
    ordered = sorted(found.values(), key=lambda item: item[0])
    return [(name, place[0].rsplit("/", 1)[-1], value) for place, name, value in ordered]


def _elements_of(name, value, tag):
    kind = value.type.strip_typedefs()
    if kind.code == gdb.TYPE_CODE_ARRAY:
        low, high = kind.range()
        for i in range(low, high + 1):
            yield from _elements_of("%s[%d]" % (name, i), value[i], tag)
    elif kind.code == gdb.TYPE_CODE_STRUCT and kind.tag == tag:
        yield name, value


# ---- Output ----------------------------------------------------------------------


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


def scheduler_report(library):
    if not library.initialised():
        return ["thread_libinit has not run yet"]
    width = len("unfinished threads:")
    lines = [field("scheduler", "started" if library.scheduler_started() else "not started", width)]
    if library.running == 0:
        running = "none (between contexts)"
    else:
        running = library.name(library.running)
    lines.append(field("running", running, width))
    executing = library.executing()
    if executing is not None and executing != library.running:
        lines.append(field("executing", library.name(executing), width))
    lines += numbered(library, "ready queue", queue_elements(library.ready), width)
    lines.append(field("unfinished threads", str(library.thread_ctr), width))
    return lines


def locks_report(library):
    variables = sync_variables(LOCK_TAG)
    if not variables:
        return ["no lock_t variables"]
    lines = []
    for name, filename, lock in variables:
        lines.append("lock %s (%s)" % (name, filename))
        state = lock_state(library, lock)
        if state is None:
            lines.append("  not set up: thread_lock_init has not run")
            continue
        holder, waiters = state
        lines.append(field("  holder", "none (free)" if holder is None else library.name(holder), 10))
        lines += numbered(library, "  waiting", waiters, 10)
    return lines


def conditions_report(library):
    variables = sync_variables(COND_TAG)
    if not variables:
        return ["no cond_t variables"]
    lines = []
    for name, filename, cond in variables:
        lines.append("condition %s (%s)" % (name, filename))
        sleepers = condition_sleepers(cond)
        if sleepers is None:
            lines.append("  not set up: thread_cond_init has not run")
            continue
        lines += numbered(library, "  sleeping", sleepers, 11)
    return lines


def print_lines(lines):
    gdb.write("".join(line + "\n" for line in lines))


# ---- Backtraces of parked contexts ------------------------------------------------


def set_register(name, value):
    gdb.execute("set var $%s = %d" % (name, value), to_string=True)


class RegistersFrom:
    """Within it, the selected thread's registers are those saved in a
    context's record, so gdb unwinds that context's stack; on leaving, the
    thread's own registers and the selected frame are put back. Nothing runs
    in the program meanwhile."""

    def __init__(self, record):
        self.record = record

    def __enter__(self):
        self.selected_level = gdb.selected_frame().level()
        newest = gdb.newest_frame()
        # Register writes go to the frame they are made in: only in the
        # newest one are they the thread's registers themselves.
        newest.select()
        self.own = {name: word(newest.read_register(name)) for name in SAVED_REGISTERS}
        gregs = self.record["uc_mcontext"]["gregs"]
        try:
            for name, index in SAVED_REGISTERS.items():
                set_register(name, word(gregs[index]))
        except BaseException:
            self._restore()
            raise
        return self

    def __exit__(self, *exception):
        self._restore()
        return False

    def _restore(self):
        gdb.newest_frame().select()
        for name, value in self.own.items():
            set_register(name, value)
        frame = gdb.newest_frame()
        for _ in range(self.selected_level):
            frame = frame.older() or frame
        frame.select()


def frames_until(function_address, limit=64):
    """How many frames, from the newest, reach the one running the function
    at function_address (all of them, up to limit, if none does)."""
    frame = gdb.newest_frame()
    count = 0
    while frame is not None and count < limit:
        count += 1
        function = frame.function()
        if function is not None and block_start(function) == function_address:
            break
        frame = frame.older()
    return count


def parked_backtrace(library, address):
    """The lines showing where a context is parked, headed by its name."""
    title = library.name(address)
    if not library.initialised():
        return [title + ": thread_libinit has not run yet"]
    if address == library.executing():
        return [title + ": executing now (its frames are gdb's own: backtrace)"]
    if address == library.scheduler_record:
        if not library.scheduler_started():
            return [title + ": has not started (it will start in thread_watcher)"]
        bottom = library.thread_watcher
    elif address == library.master:
        main = gdb.lookup_global_symbol("main")
        bottom = word(main.value().address) if main is not None else 0
    elif library.is_thread(address):
        if not library.thread_started(address):
            return [title + ": has not run yet (it will start in thread_start)"]
        bottom = library.thread_start
    else:
        raise gdb.GdbError("velkthread: %#x is not the record of a context" % address)
    if gdb.selected_thread() is None:
        raise gdb.GdbError("velkthread: a backtrace needs a live process")
    with RegistersFrom(library.record(address)):
        count = frames_until(bottom)
        trace = gdb.execute("backtrace %d" % count, to_string=True)
    trace = trace.replace("(More stack frames follow...)\n", "")
    return [title + ":"] + trace.rstrip("\n").split("\n")


def known_contexts(library):
    """Every context the extension can find, each once: the main thread,
    the scheduler, the running one, the ready queue, then the holders and
    waiters of every lock and the sleepers of every condition."""
    contexts = [library.master, library.scheduler_record, library.running]
    contexts += queue_elements(library.ready)
    for _, _, lock in sync_variables(LOCK_TAG):
        state = lock_state(library, lock)
        if state is not None:
            contexts += ([state[0]] if state[0] is not None else []) + state[1]
    for _, _, cond in sync_variables(COND_TAG):
        contexts += condition_sleepers(cond) or []
    unique = []
    for address in contexts:
        if address != 0 and address not in unique:
            unique.append(address)
    return unique


# ---- Commands ------------------------------------------------------------------------


class VelkthreadCommand(gdb.Command):
    """Show velkthread's scheduler, locks and conditions.

Without a subcommand, shows what "velkthread scheduler", "velkthread locks"
and "velkthread conditions" show. Contexts are named "the main thread", "the
scheduler", or by a thread's entry function and argument, each followed by
"@" and the address of its record."""

    def __init__(self):
        super().__init__("velkthread", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE, True)

    def invoke(self, argument, from_tty):
        library = Library()
        print_lines(scheduler_report(library) + [""] + locks_report(library) + [""] + conditions_report(library))


class SchedulerCommand(gdb.Command):
    """Show the running context, the ready queue (oldest first), the number
of unfinished threads and whether the scheduler has started."""

    def __init__(self):
        super().__init__("velkthread scheduler", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(scheduler_report(Library()))


class LocksCommand(gdb.Command):
    """Show every lock_t variable: free or held, its holder, its waiters
(oldest first)."""

    def __init__(self):
        super().__init__("velkthread locks", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(locks_report(Library()))


class ConditionsCommand(gdb.Command):
    """Show every cond_t variable and its sleepers (oldest first)."""

    def __init__(self):
        super().__init__("velkthread conditions", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        print_lines(conditions_report(Library()))


class BacktraceCommand(gdb.Command):
    """Show where a parked context is stopped: velkthread backtrace [CONTEXT]

CONTEXT is an expression for a context's record: a ucontext_t pointer such
as A.owner, running or master, the record itself such as bigbrother, or an
address printed after "@". Without it, every context that can be found is
shown. The stack is unwound from the registers saved in the record; gdb's
own registers are put back afterwards and the program does not run."""

    def __init__(self):
        super().__init__("velkthread backtrace", gdb.COMMAND_STACK, gdb.COMPLETE_EXPRESSION)

    def invoke(self, argument, from_tty):
        library = Library()
        if argument.strip():
            print_lines(parked_backtrace(library, self._record_address(library, argument)))
            return
        lines = []
        for address in known_contexts(library):
            lines += parked_backtrace(library, address) + [""]
        print_lines(lines[:-1])

    @staticmethod
    def _record_address(library, expression):
        value = gdb.parse_and_eval(expression)
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_STRUCT:
            return word(value.address)
        return word(value.cast(library.context_pointer))


VelkthreadCommand()
SchedulerCommand()
LocksCommand()
ConditionsCommand()
BacktraceCommand()


# ---- Pretty-printers -------------------------------------------------------------------


class Printer:
    def __init__(self, value):
        self.value = value

    def to_string(self):
        try:
            return self.describe(Library())
        except (gdb.error, gdb.GdbError):
            # The library is not loaded, or the memory unreadable: show the
            # fields as they are.
            return self.value.format_string(raw=True)


class LockPrinter(Printer):
    """lock_t: 'held by HOLDER, waiting: [...]' or 'free'."""

    def describe(self, library):
        state = lock_state(library, self.value)
        if state is None:
            return "not set up (thread_lock_init has not run)"
        holder, waiters = state
        if holder is None:
            return "free" + (", waiting: " + name_list(library, waiters) if waiters else "")
        return "held by %s, waiting: %s" % (library.name(holder), name_list(library, waiters))


class CondPrinter(Printer):
    """cond_t: 'sleeping: [...]'."""

    def describe(self, library):
        sleepers = condition_sleepers(self.value)
        if sleepers is None:
            return "not set up (thread_cond_init has not run)"
        return "sleeping: " + name_list(library, sleepers)


class QueuePrinter(Printer):
    """queue_t: its elements, oldest first, named when they are contexts."""

    def describe(self, library):
        return name_list(library, queue_elements(self.value))


def printers():
    collection = gdb.printing.RegexpCollectionPrettyPrinter("velkthread")
    collection.add_printer("lock_t", "^__lock_t_$", LockPrinter)
    collection.add_printer("cond_t", "^__cond_t_$", CondPrinter)
    collection.add_printer("queue_t", "^__queue_t$", QueuePrinter)
    return collection


# Auto-loaded, the printers belong to the library's objfile; sourced by hand,
# to gdb as a whole.
gdb.printing.register_pretty_printer(gdb.current_objfile(), printers(), replace=True)
