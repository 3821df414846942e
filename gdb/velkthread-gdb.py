"""gdb commands and pretty-printers for programs that use libvelkthread.

Every velkthread thread runs on the process's one kernel thread, so gdb sees
a single thread: a parked velkthread thread is only a register set saved in
its ucontext_t record on the heap. This extension shows the library's state
in the terms of the library:

  velkthread              the scheduler, the contexts, the locks and the
                          conditions, at once
  velkthread scheduler    the running context, the ready queue, the number
                          of unfinished threads, whether the scheduler has
                          started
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

A context is named by its number and what a person recognises: "[0] the
scheduler" (bigbrother), "[1] the main thread" (master), and a thread by its
entry function and its argument, as in "[2] threadLockAB(0x0)"; the numbers
are the library's own (creation order, never reused), and "@ 0x..." after a
name is the address of the context's record.

Everything comes from the library's own record of each context (the
velkthread::context_info beside each ucontext_t, on one list headed by
velkthread::watcher_info), read by field name, the names of the states
included, so the library must be built with debug information; any build the
project's presets make will do, optimised or not, with or without the
sanitizers, by GCC or Clang. It works on a live process and on a core file
alike: nothing is written to the program, not even a register. Memory that
does not hold what the library would have written there (a list that loops,
a pointer into nowhere) is reported as such, and every command shows all the
rest. What a command reads is kept until the program moves, so commands at
one stop read each record once.

Load it by hand with "source gdb/velkthread-gdb.py". Installed beside the
library as libvelkthread.so.<version>-gdb.py, gdb loads it by itself when
the program loads the library, from a directory on gdb's auto-load safe-path.

Only x86-64 Linux with glibc is supported: the saved registers are read from
the glibc layout of ucontext_t. It needs gdb 13 or later, built with Python 3.
"""

import os
import re
import struct

import gdb
import gdb.printing
import gdb.unwinder

if not hasattr(gdb, "format_address"):
    raise gdb.GdbError("velkthread: the extension needs gdb 13 or later")

# Auto-loaded, the library's own objfile; sourced by hand, None.
LOADED_FOR = gdb.current_objfile()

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

WORD_MASK = (1 << 64) - 1

# A queue or a list of contexts longer than this is taken for a broken one.
MAX_CHAIN_LENGTH = 1000000

# Deeper than this, a parked context's stack is cut short.
MAX_FRAMES = 64

LOCK_TAG = "__lock_t_"
COND_TAG = "__cond_t_"

# What stands for the frames of the library's own functions in a backtrace.
INSIDE_LIBRARY = "    ... inside the library"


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


def function_block(pc):
    """The outermost block of the function whose code holds pc (not that of
    a function inlined into it), or None."""
    block, found = gdb.block_for_pc(pc), None
    while block is not None and not block.is_static and not block.is_global:
        if block.function is not None:
            found = block
        block = block.superblock
    return found


def function_name(address):
    """The name of the function that starts at address, or None."""
    block = function_block(address)
    if block is not None and block.start == address:
        return shown_name(bare_function_name(block.function.name))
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


# ---- Reading memory ------------------------------------------------------------------
#
# Records are read as bytes, one read each, and their fields decoded at the
# offsets the debug information gives them: one system call per record, not
# one per field, and a record that cannot be read is one error naming it.


class Unreadable(Exception):
    """Memory the extension needed and could not read: what and where."""

    def __init__(self, what, address):
        super().__init__("cannot read %s at %#x" % (what, address))


def read_bytes(address, size, what):
    try:
        return bytes(gdb.selected_inferior().read_memory(address, size))
    except (gdb.MemoryError, OverflowError, ValueError):
        raise Unreadable(what, address) from None


class Field:
    """Where a member lies in a record, and how to decode it."""

    def __init__(self, offset, kind):
        self.offset = offset
        self.size = kind.sizeof
        letter = {1: "b", 2: "h", 4: "i", 8: "q"}.get(self.size)
        if letter is None:
            raise gdb.GdbError("velkthread: a member of type %s is no number or pointer the extension can read" % kind)
        kind = kind.strip_typedefs()
        signed = kind.code == gdb.TYPE_CODE_INT and kind.is_signed
        self.format = struct.Struct("<" + (letter if signed else letter.upper()))

    def get(self, data):
        return self.format.unpack_from(data, self.offset)[0]


def member(kind, path):
    """(offset, type) of the member PATH ('uc_stack.ss_sp') of a structure."""
    offset = 0
    for name in path.split("."):
        fields = {f.name: f for f in kind.strip_typedefs().fields()}
        if name not in fields:
            raise gdb.GdbError(
                "velkthread: %s has no member %r: this extension does not match the library's version" % (kind, name)
            )
        offset += fields[name].bitpos // 8
        kind = fields[name].type
    return offset, kind


class Record:
    """Some members of one structure type, read together."""

    def __init__(self, kind, paths):
        self.fields = {path: Field(*member(kind, path)) for path in paths}
        self.size = max(f.offset + f.size for f in self.fields.values())

    def read(self, address, what):
        data = read_bytes(address, self.size, what)
        return {path: f.format.unpack_from(data, f.offset)[0] for path, f in self.fields.items()}


class Layout:
    """The records the extension reads, as the debug information lays them
    out, and the names of the states a context can be in (the enumerators
    of context_info.state's type, velkthread::context_state)."""

    def __init__(self, watcher_info, bigbrother):
        info = watcher_info.type
        self.info = Record(info, ("context", "entry", "arg", "waits_for", "next", "number", "locks_held", "state"))
        state_type = member(info, "state")[1].strip_typedefs()
        self.state_names = {}
        if state_type.code == gdb.TYPE_CODE_ENUM:
            self.state_names = {f.enumval: f.name.rsplit("::", 1)[-1] for f in state_type.fields()}
        context = bigbrother.type
        gregs_offset, gregs = member(context, "uc_mcontext.gregs")
        count = gregs.strip_typedefs().range()[1] + 1
        self.stack = Record(context, ("uc_stack.ss_sp", "uc_stack.ss_size"))
        self.gregs = (gregs_offset, struct.Struct("<%dQ" % count))
        self.context_size = max(self.stack.size, gregs_offset + gregs.sizeof)
        # Where a context_record holds its context_info, so that both parts
        # of one are read at once; None if the library has no such record.
        try:
            self.info_in_record = member(gdb.lookup_type("velkthread::context_record"), "info")[0]
        except gdb.error:
            self.info_in_record = None
        queue = gdb.lookup_type("queue_t")
        self.queue = Record(queue, ("head",))
        self.node = Record(member(queue, "head")[1].target(), ("data", "next"))
        self.lock = Record(gdb.lookup_type("lock_t"), ("locked", "owner", "waiting"))
        self.cond = Record(gdb.lookup_type("cond_t"), ("waiting",))
        self.context_pointer = context.pointer()


def read_queue(layout, address, what):
    """The elements of the queue_t at address, oldest first, and what broke
    off the reading of them (None if nothing did)."""
    try:
        node = layout.queue.read(address, what)["head"]
    except Unreadable as error:
        return [], str(error)
    elements, seen = [], set()
    while node != 0:
        if node in seen:
            return elements, "the nodes of %s loop back after %d elements" % (what, len(elements))
        if len(elements) == MAX_CHAIN_LENGTH:
            return elements, "%s holds more than %d elements: its nodes are damaged" % (what, MAX_CHAIN_LENGTH)
        seen.add(node)
        try:
            fields = layout.node.read(node, "node %d of %s" % (len(elements) + 1, what))
        except Unreadable as error:
            return elements, str(error)
        elements.append(fields["data"])
        node = fields["next"]
    return elements, None


# ---- What gdb knows of the program: read again only when it loads or drops an object file


class DebugInformation:
    """The layout of the records and the places of the locks and
    conditions, which depend on the debug information alone."""

    def __init__(self):
        self.layout = None
        self.places = None
        self.holds = {}
        self.frames = {}  # what a frame shows, by the code address it is at


_debug = DebugInformation()


def _forget_debug_information(_event=None):
    global _debug
    _debug = DebugInformation()


gdb.events.new_objfile.connect(_forget_debug_information)
gdb.events.clear_objfiles.connect(_forget_debug_information)


def library_objfile():
    """The objfile of libvelkthread, or None while the program has not
    loaded it."""
    if LOADED_FOR is not None and LOADED_FOR.is_valid():
        return LOADED_FOR
    for objfile in gdb.objfiles():
        if os.path.basename(objfile.filename).startswith("libvelkthread.so"):
            return objfile
    return None


def library_symbol(name):
    """The library's variable NAME, or an error saying why it is not there."""
    symbol = gdb.lookup_global_symbol(name) or gdb.lookup_static_symbol(name)
    if symbol is not None:
        return symbol
    objfile = library_objfile()
    if objfile is None:
        raise gdb.GdbError(
            "velkthread: libvelkthread is not loaded (yet): no symbol %r. Run the program past its start, "
            "or load a core file of a program that uses the library." % name
        )
    if objfile.lookup_global_symbol("thread_libinit") is None:
        raise gdb.GdbError(
            "velkthread: %s has no debug information, so its records cannot be read (no symbol %r). Build it "
            "with debug information: a project that builds velkthread inside its own (add_subdirectory, "
            "FetchContent) must give a build type that has it, such as -DCMAKE_BUILD_TYPE=RelWithDebInfo "
            "or Debug. The Debian package's is in libvelkthread1-dbg." % (objfile.filename, name)
        )
    raise gdb.GdbError(
        "velkthread: no symbol %r in %s: this extension does not match the library's version"
        % (name, objfile.filename)
    )


def layout():
    if _debug.layout is None:
        _debug.layout = Layout(library_symbol("velkthread::watcher_info"), library_symbol("bigbrother"))
    return _debug.layout


# ---- Where the program keeps its locks and conditions --------------------------
#
# A lock_t or cond_t is found wherever a variable of static storage holds
# one: globals and statics of every scope (a function's statics included),
# members of structures and elements of arrays, however nested. Which
# variables those are depends only on the debug information; what each
# holds is read at each stop.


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


def places():
    """Every Place, in source order."""
    if _debug.places is None:
        _debug.places = _find_places()
    return _debug.places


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
    top = function_block(start)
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
    if key not in _debug.holds:
        _debug.holds[key] = False  # a structure cannot hold itself
        _debug.holds[key] = any(_holds(f.type.strip_typedefs()) for f in kind.fields() if hasattr(f, "bitpos"))
    return _debug.holds[key]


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


# ---- The library's state at one stop ----------------------------------------------


class Context:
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
        self.saved = None  # register name -> value saved in the record
        self.unreadable = None
        layout = library.layout
        try:
            if data is None:
                data = read_bytes(self.address, layout.context_size, "its ucontext_t")
        except Unreadable as error:
            self.unreadable = str(error)
            return
        self.stack_bottom = layout.stack.fields["uc_stack.ss_sp"].get(data)
        self.stack_size = layout.stack.fields["uc_stack.ss_size"].get(data)
        offset, gregs = layout.gregs
        registers = gregs.unpack_from(data, offset)
        self.saved = {name: registers[index] for name, index in SAVED_REGISTERS.items()}

    def is_scheduler(self):
        return self.address == self.library.scheduler_address

    def is_main(self):
        return self.address == self.library.master

    def is_thread(self):
        return not self.is_scheduler() and not self.is_main()

    def has_run(self):
        """A record that has never been switched to holds the start of the
        function makecontext gave it; one that has, a return address."""
        if not self.is_thread() or self.library.executing() is self or self.saved is None:
            return True
        return not self.library.starts_function(self.saved["rip"])

    def short_name(self):
        if self.is_main():
            return "the main thread"
        if self.is_scheduler():
            return "the scheduler"
        entry = self.library.function_name(self.entry) if self.entry != 0 else None
        if entry is None:
            return "a thread"
        return "%s(%#x)" % (entry, self.arg)

    def numbered_name(self):
        return "[%d] %s" % (self.number, self.short_name())

    def name(self, finished=True):
        """Its number, short name and record's address; "(finished)" after a
        finished thread's unless told not to."""
        text = "%s @ %#x" % (self.numbered_name(), self.address)
        return text + " (finished)" if finished and self.state == "finished" else text

    def stack_holds(self, sp):
        return self.stack_bottom != 0 and self.stack_bottom <= sp < self.stack_bottom + self.stack_size


class Sync:
    """A lock or a condition: where it is, what it is called, what it holds,
    and what of it could not be read (`damage`, None when nothing)."""

    def __init__(self, library, tag, address, place):
        self.tag = tag
        self.address = address
        self.place = place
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
    """The library's state at one stop of the program. Each part is read
    when a command first needs it and kept until the program moves (see
    snapshot()); what could not be read is said once, in `damage`."""

    def __init__(self):
        if not have_process():
            raise gdb.GdbError("velkthread: no program to look at: run it, or load a core file")
        self.layout = layout()
        self.scheduler_address = word(library_symbol("bigbrother").value().address)
        self.head = word(library_symbol("velkthread::watcher_info").value().address)
        self.master = self._read_global("master")
        self.running = self._read_global("running")
        self.ready = self._read_global("ready")
        self.thread_ctr = self._read_global("thread_ctr")
        self.damage = []  # one line for each part that could not be read
        self._contexts = None
        self.list_damaged = False  # the list of contexts is read only in part
        self._ready_queue = None
        self._name_counts = None
        self._function_names = {}
        self._function_starts = {}
        self._executing = False  # not found out yet
        self._syncs = None
        self._sync_by_address = {}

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
        """Whether a function's code starts at pc: gdb names the place with
        no offset."""
        if pc not in self._function_starts:
            self._function_starts[pc] = re.search(r"<[^+>]+>$", gdb.format_address(pc)) is not None
        return self._function_starts[pc]

    # ---- The contexts ----

    def contexts(self):
        """Every context on the library's list, in creation order: the
        scheduler, the main thread, then the threads (finished ones only
        while locks name them their holder). A list that breaks off or
        loops is read up to there, and said so."""
        if self._contexts is None:
            self._contexts = {}
            seen = {}  # context_info address -> its Context
            address, previous = self.head, None
            while True:
                what = "the first context's record" if previous is None else "the record after " + previous.name()
                try:
                    context = self._read_context(address, what)
                except Unreadable as error:
                    self.note("the list of contexts breaks off: %s" % error)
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
                        "which ends the list" % (context.name(), seen[context.following].name())
                    )
                    self.list_damaged = True
                    break
                if len(seen) == MAX_CHAIN_LENGTH:
                    self.note("the list of contexts holds more than %d records: it is damaged" % MAX_CHAIN_LENGTH)
                    self.list_damaged = True
                    break
                address, previous = context.following, context
        return self._contexts

    def _read_context(self, address, what):
        """The Context whose context_info is at address. A thread's or the
        main thread's lies in a context_record after its ucontext_t: the
        two are read at once when the context_info says it is so."""
        layout = self.layout
        start = address - layout.info_in_record if layout.info_in_record is not None else None
        if start is not None and address != self.head:
            try:
                data = read_bytes(start, layout.info_in_record + layout.info.size, what)
            except Unreadable:
                data = None  # read the parts one by one, to say which cannot be
            if data is not None:
                offset = layout.info_in_record
                fields = {path: f.format.unpack_from(data, offset + f.offset)[0] for path, f in layout.info.fields.items()}
                if fields["context"] == start:
                    return Context(self, fields, data)
        return Context(self, layout.info.read(address, what), None)

    def context(self, address):
        """The Context whose record is at address, or None."""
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
            return context.name()
        if self.is_freed_running(address):
            return "a finished thread @ %#x (its record is freed)" % address
        return "%#x (%s)" % (address, self.not_listed())

    def not_listed(self):
        """Why an address is not on the list of contexts."""
        self.contexts()
        if self.list_damaged:
            return "not on the list of contexts as far as it can be read"
        return "not a context: freed, or never one"

    def short_name(self, address):
        """A context's short name, with its number only when another context
        has the same."""
        context = self.context(address)
        if context is None:
            return "a finished thread" if self.is_freed_running(address) else "%#x" % address
        if self._name_counts is None:
            self._name_counts = {}
            for other in self.contexts().values():
                self._name_counts[other.short_name()] = self._name_counts.get(other.short_name(), 0) + 1
        name = context.short_name()
        return context.numbered_name() if self._name_counts[name] > 1 else name

    def is_freed_running(self, address):
        """The scheduler frees a finished thread's record while `running`
        still names it, until it takes the next context."""
        if address != self.running or address == 0 or self.context(address) is not None:
            return False
        executing = self.executing()
        return executing is not None and executing.is_scheduler()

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

    # ---- What a context is doing ----

    def doing(self, context):
        """What a context is doing, in a few words."""
        state = context.state
        if state is None:
            text = "in state %d, which the library's debug information does not name" % context.state_value
        elif state == "unstarted":
            text = "not started (it will start in thread_watcher)"
        elif state == "ready":
            text = "ready" if context.has_run() else "ready, has not run yet"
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
            text = "in state %s" % state  # one this extension has no words for
        if self.executing() is context and state == "unstarted":
            text = "starting"
        elif self.executing() is context and state != "running":
            # A context giving up the processor has recorded where it goes
            # but executes until its switch is made.
            text += ", still executing"
        if context.unreadable is not None:
            text += "; " + context.unreadable
        return text


_snapshot = None


def _forget_snapshot(_event=None):
    global _snapshot
    _snapshot = None


# Whatever moves the program or changes its memory or registers: the next
# command reads the library's state afresh.
for _registry in (
    gdb.events.cont,
    gdb.events.stop,
    gdb.events.exited,
    gdb.events.memory_changed,
    gdb.events.register_changed,
    gdb.events.inferior_call,
    gdb.events.new_objfile,
    gdb.events.clear_objfiles,
    gdb.events.new_inferior,
    gdb.events.inferior_deleted,
):
    _registry.connect(_forget_snapshot)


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


def print_lines(library, lines):
    """A command's lines, then every part of the state that could not be
    read and that they do not already say."""
    lines = lines + ["velkthread: " + damage for damage in library.damage if not any(damage in line for line in lines)]
    gdb.write("".join(line + "\n" for line in lines))


def field(label, text, width):
    return "%-*s %s" % (width, label + ":", text)


def listed(library, label, addresses, damage, width):
    """A labelled list of contexts, one per line, oldest first, then what
    broke off the reading of it."""
    texts = [library.name(address) for address in addresses]
    if damage is not None:
        texts.append("velkthread: " + damage)
    if not texts:
        return [field(label, "none", width)]
    return [field(label, texts[0], width)] + [" " * (width + 1) + text for text in texts[1:]]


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
    lines += listed(library, "ready queue", *library.ready_queue(), width=width)
    lines.append(field("unfinished threads", str(library.thread_ctr), width))
    return lines


def freed_between(before, after):
    """The line for the numbers between two contexts of the list: threads
    whose records the scheduler has freed (numbers are never reused)."""
    if after == before + 2:
        return "  [%d] finished; its record is freed" % (before + 1)
    return "  [%d]-[%d] finished; their records are freed" % (before + 1, after - 1)


def contexts_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = ["contexts (in creation order):"]
    previous = None
    for context in library.contexts().values():
        if previous is not None and context.number > previous + 1:
            lines.append(freed_between(previous, context.number))
        lines.append("  %s: %s" % (context.name(finished=False), library.doing(context)))
        previous = context.number
    if library.is_freed_running(library.running):
        lines.append("  -   %s" % library.name(library.running))
    return lines + ["velkthread: " + damage for damage in library.damage]


def sync_reports(library, tag):
    syncs = library.syncs(tag)
    if not syncs:
        return ["no lock_t variables" if tag == LOCK_TAG else "no cond_t variables"]
    lines = []
    for sync in syncs:
        lines.append(sync.heading())
        if not sync.set_up and sync.damage is not None:
            lines.append("  velkthread: " + sync.damage)
        elif not sync.set_up:
            lines.append(
                "  not set up: %s has not run" % ("thread_lock_init" if tag == LOCK_TAG else "thread_cond_init")
            )
        elif tag == LOCK_TAG:
            holder = "none (free)" if sync.holder is None else library.name(sync.holder)
            lines.append(field("  holder", holder, 10))
            lines += listed(library, "  waiting", sync.waiters, sync.damage, 10)
        else:
            lines += listed(library, "  sleeping", sync.waiters, sync.damage, 11)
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
    if main is not None and main.state == "waiting_all":
        lines.append("the main thread waits in thread_waitall: the scheduler resumes it once nothing is ready.")
    blocked_on = {}  # context address -> the lock it is blocked on
    for context in contexts:
        if context.state != "blocked":
            continue
        lock = library.sync_at(LOCK_TAG, context.waits_for)
        if lock is None or (lock.damage is not None and not lock.set_up):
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
    if holder is None:
        line += "; %s is %s, so no context can release %s" % (name(lock.holder), library.not_listed(), lock.label())
    elif holder.state == "finished":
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
        for i, member_address in enumerate(cycle):
            held = blocked_on[cycle[i - 1]].label()
            parts.append("%s holds %s and waits for %s" % (name(member_address), held, blocked_on[member_address].label()))
        if len(cycle) == 1:
            lines.append(parts[0] + ": it waits for itself.")
        else:
            lines.append(
                "; ".join(parts) + ": a deadlock. None of them can go on, since only a lock's holder releases it."
            )
    return lines


# ---- Backtraces of parked contexts ------------------------------------------------
#
# gdb is made to unwind a parked context as the caller of a frame of its
# own (ParkedContextUnwinder), and the frames it finds are shown as gdb's
# backtrace shows them, except the library's own: the program's frames and
# the library calls it made are what a person debugging it needs, and the
# library's internal helpers are one line, INSIDE_LIBRARY. What a frame
# shows is found once for each code address (gdb's symbol lookups are the
# dear part), so thousands of contexts parked at the same few places cost
# little more than their unwinding.


class FrameId:
    """The identity of the frame the parked view starts from."""

    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class ParkedContextUnwinder(gdb.unwinder.Unwinder):
    """While a parked context is viewed, the first frame gdb asks it about
    is given the registers saved in the context's record as its caller's.
    gdb then unwinds the parked stack from there as it unwinds any caller:
    a saved instruction pointer is a return address, so it shows the call
    that parked the context. Nothing is written to the program, so this
    works on a core file too. It is enabled only from the start of a view
    until it has taken over that frame."""

    def __init__(self):
        super().__init__("velkthread parked context")
        self.enabled = False
        self.saved = []  # [(register name, gdb.Value)] of the context viewed
        self.level = None  # the level of the frame it took over

    def view(self, saved):
        self.saved, self.level, self.enabled = saved, None, True

    def __call__(self, pending_frame):
        self.level, self.enabled = pending_frame.level(), False
        # The frame is given the lowest stack address there is, so that gdb,
        # which expects a caller's frame above its callee's on one stack,
        # accepts the parked stack (anywhere in memory) as its caller.
        info = pending_frame.create_unwind_info(FrameId(LOWEST, pending_frame.read_register("rip")))
        for name, value in self.saved:
            info.add_saved_register(name, value)
        return info


LOWEST = gdb.Value(0)
UNWINDER = ParkedContextUnwinder()


class FrameKind:
    """What a frame at one code address shows, found once per address (and
    per place in a chain of inlined calls there)."""

    def __init__(self, frame, library_file):
        function = frame.function()
        pc = frame.pc()
        solib = gdb.solib_name(pc)
        self.in_library = solib is not None and solib == library_file
        self.public = False
        self.function_start = None
        self.arguments = []
        self.line_start = None
        if function is None:
            self.name = frame.name() or "??"
            self.location = " from %s" % solib if solib else ""
            return
        self.name = bare_function_name(function.print_name)
        # The library's interface is plain C: its functions have external
        # linkage and no namespace. Everything else in it is its own.
        if self.in_library and "::" not in function.name:
            public = gdb.lookup_global_symbol(self.name)
            self.public = public is not None and public.line == function.line
        self.function_start = block_start(function)
        sal = frame.find_sal()
        if sal.symtab is not None:
            self.location = " at %s:%d" % (sal.symtab.filename, sal.line)
            self.line_start = sal.pc
        else:
            self.location = " from %s" % solib if solib else ""
        block = frame.block()
        while block is not None and block.function is None:
            block = block.superblock
        if block is not None:
            self.arguments = [symbol for symbol in block if symbol.is_argument]

    def internal(self):
        return self.in_library and not self.public


def _argument_text(frame, symbol, style):
    if style == "none":
        return symbol.print_name + "=..."
    try:
        value = frame.read_var(symbol)
        kind = value.type.strip_typedefs()
        if style == "scalars" and kind.code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION, gdb.TYPE_CODE_ARRAY):
            text = "..."
        else:
            text = value.format_string()
    except gdb.error as error:
        text = "<error reading variable: %s>" % error
    return "%s=%s" % (symbol.print_name, text)


def frame_line(number, frame, kind, address_shown, style):
    """A frame as gdb's backtrace shows it, under gdb's "print
    frame-arguments" setting (STYLE)."""
    if kind.arguments and style == "presence":
        arguments = "..."
    elif style == "presence":
        arguments = ""
    else:
        arguments = ", ".join(_argument_text(frame, symbol, style) for symbol in kind.arguments)
    address = "%#018x in " % frame.pc() if address_shown else ""
    return "#%-3d%s%s (%s)%s" % (number, address, kind.name, arguments, kind.location)


class BacktraceView:
    """One command's views of parked contexts: gdb's settings and selected
    frame are put back when it closes."""

    def __init__(self):
        self.library_file = library_objfile().filename
        self.style = gdb.parameter("print frame-arguments")
        self.selected = gdb.selected_frame().level()
        self.past_main = gdb.parameter("backtrace past-main")
        main = gdb.lookup_global_symbol("main")
        self.main = block_start(main) if main is not None else None
        watcher = gdb.lookup_global_symbol("thread_watcher")
        self.thread_watcher = block_start(watcher) if watcher is not None else None
        # gdb unwinds no frame past main unless told to, and the frame the
        # views start from may be main's.
        gdb.execute("set backtrace past-main on", to_string=True)

    def close(self):
        UNWINDER.enabled = False
        gdb.execute("set backtrace past-main %s" % ("on" if self.past_main else "off"), to_string=True)
        gdb.invalidate_cached_frames()
        frame = gdb.newest_frame()
        while frame.level() < self.selected and frame.older() is not None:
            frame = frame.older()
        frame.select()

    def kind(self, frame, position):
        key = (frame.pc(), position)
        if key not in _debug.frames:
            _debug.frames[key] = FrameKind(frame, self.library_file)
        return _debug.frames[key]

    def chain(self, context):
        """The parked context's frames, newest first, as (frame, FrameKind),
        down to the one that started the context: main, thread_watcher, or
        the library's start of a thread (a frame of the library's own whose
        caller is in neither the library nor the program); and why gdb
        stopped short of it, or None."""
        UNWINDER.view([(name, gdb.Value(value)) for name, value in context.saved.items()])
        gdb.invalidate_cached_frames()
        chain = []
        entry_seen = False
        try:
            frame = gdb.newest_frame()
            while frame is not None and (UNWINDER.level is None or frame.level() <= UNWINDER.level):
                frame = frame.older()
            while frame is not None and len(chain) < MAX_FRAMES:
                position = 0
                if chain and chain[-1][0].pc() == frame.pc():
                    position = chain[-1][2] + 1
                kind = self.kind(frame, position)
                chain.append((frame, kind, position))
                if kind.function_start is not None and kind.function_start in (self.main, self.thread_watcher):
                    break
                if kind.function_start == context.entry:
                    entry_seen = True
                elif entry_seen and kind.internal():
                    break  # what called the entry function
                older = frame.older()
                if older is None:
                    reason = frame.unwind_stop_reason()
                    if reason not in (gdb.FRAME_UNWIND_NO_REASON, gdb.FRAME_UNWIND_OUTERMOST):
                        return chain, gdb.frame_stop_reason_string(reason)
                elif kind.internal():
                    caller = gdb.solib_name(older.pc())
                    if caller is not None and caller != self.library_file:
                        break
                frame = older
        except gdb.error as error:
            return chain, str(error)
        return chain, None

    def frames(self, context):
        """The lines of a parked context's frames, newest first. The
        library's own frames show as INSIDE_LIBRARY: all of them above its
        first public one (the call that parked the context), whatever they
        called (a tool's interceptor of swapcontext, say) included, and any
        run of them below it."""
        chain, stopped = self.chain(context)
        first = next((i for i, (_, kind, _) in enumerate(chain) if kind.public), 0)
        lines = [INSIDE_LIBRARY] if first > 0 else []
        shown = 0
        for i in range(first, len(chain)):
            frame, kind, _ = chain[i]
            if kind.internal():
                if lines[-1:] != [INSIDE_LIBRARY]:
                    lines.append(INSIDE_LIBRARY)
                continue
            inlined_callee = i > 0 and chain[i - 1][0].type() == gdb.INLINE_FRAME
            address_shown = not inlined_callee and frame.pc() != kind.line_start
            lines.append(frame_line(shown, frame, kind, address_shown, self.style))
            shown += 1
        if stopped is not None:
            lines.append("(gdb cannot unwind further: %s)" % stopped)
        entry_seen = any(kind.function_start == context.entry for _, kind, _ in chain)
        entry = context.library.function_name(context.entry) if context.entry != 0 else None
        if context.is_thread() and entry is not None and not entry_seen and stopped is None:
            lines.append(
                "    (no frame of %s: its call of the library was its last act, which the compiler made a jump)" % entry
            )
        return lines


def backtrace_lines(library, view, context):
    """The lines showing where a context is, headed by its name."""
    if library.executing() is context:
        return [context.name() + ": executing now (its frames are gdb's own: backtrace)"]
    title = "%s: %s" % (context.name(finished=False), library.doing(context))
    if context.saved is None or context.state in ("unstarted", "finished") or not context.has_run():
        return [title]  # no frames to show
    return [title] + view.frames(context)


def backtrace_all(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = []
    view = BacktraceView()
    try:
        for context in library.contexts().values():
            lines += backtrace_lines(library, view, context) + [""]
    finally:
        view.close()
    if library.is_freed_running(library.running):
        lines += [library.name(library.running) + ": it has no frames any more", ""]
    return lines[:-1]


def backtrace_one(library, context):
    view = BacktraceView()
    try:
        return backtrace_lines(library, view, context)
    finally:
        view.close()


# ---- Commands ------------------------------------------------------------------------


class VelkthreadCommand(gdb.Command):
    """Show velkthread's scheduler, contexts, locks and conditions.

    Without a subcommand, shows what "velkthread scheduler", "velkthread
    contexts", "velkthread locks" and "velkthread conditions" show. Contexts are
    numbered in creation order (0 the scheduler, 1 the main thread, 2, 3, ...
    the threads) and named "the scheduler", "the main thread", or by a thread's
    entry function and argument, each followed by "@" and the address of its
    record."""

    def __init__(self):
        super().__init__("velkthread", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE, True)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, whole_report(library))


class SchedulerCommand(gdb.Command):
    """Show the running context, the ready queue and the unfinished threads.

    The ready queue is shown oldest first; then how many created threads
    have not finished, and whether the scheduler has started."""

    def __init__(self):
        super().__init__("velkthread scheduler", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, scheduler_report(library))


class ContextsCommand(gdb.Command):
    """Show every context in creation order, and what it is doing.

    Each context has its number and what it is doing: ready, running, blocked
    on a lock, asleep on a condition, waiting in thread_waitall, or finished.
    A finished thread is listed while a lock still names it its holder; the
    scheduler frees the others' records, and their numbers, never given
    again, show as "finished; its record is freed"."""

    def __init__(self):
        super().__init__("velkthread contexts", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, contexts_report(library))


class LocksCommand(gdb.Command):
    """Show every lock: free or held, its holder, its waiters (oldest first).

    A lock is found wherever a variable of static storage holds one (globals,
    statics of any scope, members and array elements), and wherever a context
    is blocked on one."""

    def __init__(self):
        super().__init__("velkthread locks", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, _unset_note(library) + sync_reports(library, LOCK_TAG))


class ConditionsCommand(gdb.Command):
    """Show every condition and its sleepers (oldest first).

    A condition is found as a lock is (see "help velkthread locks")."""

    def __init__(self):
        super().__init__("velkthread conditions", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, _unset_note(library) + sync_reports(library, COND_TAG))


def _unset_note(library):
    waiting = library.not_initialised()
    return [waiting] if waiting is not None else []


class BacktraceCommand(gdb.Command):
    """Show where a parked context is stopped: velkthread backtrace [CONTEXT]

    CONTEXT is an expression for a context's record: a ucontext_t pointer such
    as A.owner, running or master, the record itself such as bigbrother, or an
    address printed after "@". Without it, every context is shown. The stack is
    unwound from the registers saved in the record, as gdb unwinds a caller's
    frame, so frame #0 is the library call that parked the context; the
    library's own functions below it show as one line, "... inside the
    library". Nothing is written to the program, and it works on a core file
    too."""

    def __init__(self):
        super().__init__("velkthread backtrace", gdb.COMMAND_STACK, gdb.COMPLETE_EXPRESSION)

    def invoke(self, argument, from_tty):
        library = snapshot()
        if not argument.strip():
            print_lines(library, backtrace_all(library))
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
                print_lines(library, [library.name(address) + ": it has no frames any more"])
                return
            raise gdb.GdbError("velkthread: %#x is %s" % (address, library.not_listed()))
        print_lines(library, backtrace_one(library, context))

    @staticmethod
    def _record_address(library, expression):
        value = gdb.parse_and_eval(expression)
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_STRUCT:
            return word(value.address)
        return word(value.cast(library.layout.context_pointer))


class StuckCommand(gdb.Command):
    """Explain why the program is stuck, or would be.

    For each context that neither runs nor is ready: what it waits for (a lock
    and who holds it, a condition and that only a signal wakes it); then the
    wait-for cycles among the blocked threads (deadlocks), locks whose holder
    has finished, and sleepers that no running or ready thread can signal."""

    def __init__(self):
        super().__init__("velkthread stuck", gdb.COMMAND_STATUS, gdb.COMPLETE_NONE)

    def invoke(self, argument, from_tty):
        library = snapshot()
        print_lines(library, stuck_report(library))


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


def name_list(library, addresses, damage):
    limit = print_elements()
    shown = addresses if limit is None else addresses[:limit]
    more = ["..."] if len(shown) < len(addresses) else []
    broken = ["velkthread: " + damage] if damage is not None and not more else []
    return "{" + ", ".join([library.name(address) for address in shown] + more + broken) + "}"


class Printer:
    def __init__(self, value):
        self.value = value

    def to_string(self):
        try:
            library = snapshot()
            address = self.value.address
        except (gdb.error, gdb.GdbError):
            library = address = None
        if library is None or address is None:
            # No program, the library not loaded, or a value that is no
            # record in memory: the fields as they are.
            return self.value.format_string(raw=True)
        try:
            return self.describe(library, word(address))
        except (gdb.error, gdb.GdbError):
            return self.value.format_string(raw=True)


class LockPrinter(Printer):
    """lock_t: 'held by HOLDER, waiting: [...]' or 'free'."""

    def describe(self, library, address):
        lock = Sync(library, LOCK_TAG, address, None)
        if not lock.set_up:
            return "velkthread: " + lock.damage if lock.damage else "not set up (thread_lock_init has not run)"
        if lock.holder is None:
            waiting = ", waiting: " + name_list(library, lock.waiters, lock.damage) if lock.waiters else ""
            return "free" + waiting
        return "held by %s, waiting: %s" % (library.name(lock.holder), name_list(library, lock.waiters, lock.damage))


class CondPrinter(Printer):
    """cond_t: 'sleeping: [...]'."""

    def describe(self, library, address):
        cond = Sync(library, COND_TAG, address, None)
        if not cond.set_up:
            return "velkthread: " + cond.damage if cond.damage else "not set up (thread_cond_init has not run)"
        return "sleeping: " + name_list(library, cond.waiters, cond.damage)


class QueuePrinter:
    """queue_t: its elements, oldest first, named when they are contexts,
    as an array: "set print elements" limits how many are read and shown."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        return "queue of %d" % int(self.value["size"])

    def display_hint(self):
        return "array"

    def children(self):
        try:
            library = snapshot()
            nodes = library.layout.node
        except (gdb.error, gdb.GdbError):
            library, nodes = None, None
        node, seen = word(self.value["head"]), set()
        while node != 0 and len(seen) < MAX_CHAIN_LENGTH:
            label = "[%d]" % len(seen)
            if node in seen:
                yield label, "velkthread: the nodes loop back here"
                return
            seen.add(node)
            try:
                if nodes is not None:
                    fields = nodes.read(node, "node %d" % len(seen))
                    data, node = fields["data"], fields["next"]
                else:
                    value = gdb.Value(node).cast(self.value["head"].type).dereference()
                    data, node = word(value["data"]), word(value["next"])
            except (Unreadable, gdb.MemoryError) as error:
                yield label, "velkthread: %s" % error
                return
            yield label, library.name(data) if library is not None else "%#x" % data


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
