"""What gdb knows of the library from its debug information: its objfile and
variables, the layout of the records the extension reads and the names of
the states a context can be in, and the names of functions. What depends on
the debug information alone is kept (cached()) until gdb loads or drops an
object file."""

import os
import re
import struct

import gdb

from ..model import STATES_EXPLAINED
from ..names import bare_function_name, printable, shown_name
from ..vocabulary import Vocabulary, VocabularyError
from .memory import Members, member, word
from .text import gdb_text


class DebugInformation:
    """What is kept until gdb loads or drops an object file: the layout of
    the records, the places of the locks and conditions and the variables
    of static storage by address (places.py), the Layouts of the program's
    types and the types whose members gdb could not give, said once
    (places.py), and what a frame at each code address shows
    (backtrace.py)."""

    def __init__(self):
        self.layout = None
        self.places = None
        self.statics = None
        self.static_starts = None
        self.layouts = {}
        self.unreadable_members = set()
        self.frames = {}


_cached = DebugInformation()

# The library's objfile, when gdb auto-loaded the extension for it.
_loaded_for = None


def cached():
    return _cached


def forget(_event=None):
    global _cached
    _cached = DebugInformation()


def loaded_for(objfile):
    """Remembers the objfile gdb auto-loaded the extension for (None when
    it was sourced by hand)."""
    global _loaded_for
    if objfile is not None:
        _loaded_for = objfile


def library_objfile():
    """The objfile of libvelkthread, or None while the program has not
    loaded it."""
    if _loaded_for is not None and _loaded_for.is_valid():
        return _loaded_for
    for objfile in gdb.objfiles():
        if os.path.basename(objfile_name(objfile)).startswith("libvelkthread.so"):
            return objfile
    return None


def objfile_name(objfile):
    return gdb_text(lambda: objfile.filename)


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
            "or Debug. The Debian package's is in libvelkthread1-dbg." % (printable(objfile_name(objfile)), name)
        )
    raise gdb.GdbError(
        "velkthread: no symbol %r in %s: this extension does not match the library's version"
        % (name, printable(objfile_name(objfile)))
    )


class Layout:
    """The records the extension reads, as the debug information lays them
    out, and the names of the states a context can be in: the enumerators of
    context_info.state's type (velkthread::context_state), checked against
    the states the model explains."""

    def __init__(self, scheduler_info, bigbrother):
        info = scheduler_info.type
        self.info = Members(info, ("context", "entry", "arg", "waits_for", "next", "number", "locks_held", "state"))
        state_type = member(info, "state")[1].strip_typedefs()
        self.state_names = {}
        if state_type.code == gdb.TYPE_CODE_ENUM:
            self.state_names = {f.enumval: f.name.rsplit("::", 1)[-1] for f in state_type.fields()}
        # No sizes: the extension reads every record by its members' names.
        states = [self.state_names[value] for value in sorted(self.state_names)]
        try:
            Vocabulary(states, {}, {}, {}).check_states(STATES_EXPLAINED, tool="extension")
        except VocabularyError as error:
            raise gdb.GdbError("velkthread: %s" % error) from None
        context = bigbrother.type
        gregs_offset, gregs = member(context, "uc_mcontext.gregs")
        count = gregs.strip_typedefs().range()[1] + 1
        self.stack = Members(context, ("uc_stack.ss_sp", "uc_stack.ss_size"))
        self.stack_bottom = self.stack.position("uc_stack.ss_sp")
        self.stack_size = self.stack.position("uc_stack.ss_size")
        self.gregs = (gregs_offset, struct.Struct("<%dQ" % count))
        self.context_size = max(self.stack.size, gregs_offset + gregs.sizeof)
        # Where a context_record holds its context_info, so that both parts
        # of one are read at once; None if the library has no such record.
        try:
            self.info_in_record = member(gdb.lookup_type("velkthread::context_record"), "info")[0]
        except gdb.error:
            self.info_in_record = None
        queue = gdb.lookup_type("queue_t")
        self.queue = Members(queue, ("head",))
        self.node = Members(member(queue, "head")[1].target(), ("data", "next"))
        self.lock = Members(gdb.lookup_type("lock_t"), ("locked", "owner", "waiting"))
        self.cond = Members(gdb.lookup_type("cond_t"), ("waiting",))
        self.context_pointer = context.pointer()


def layout():
    if _cached.layout is None:
        _cached.layout = Layout(library_symbol("velkthread::scheduler_info"), library_symbol("bigbrother"))
    return _cached.layout


# ---- Functions ------------------------------------------------------------------


def block_start(function):
    """Where a function symbol's code starts; None for one inlined."""
    try:
        return word(function.value().address)
    except gdb.error:
        return None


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
        return shown_name(bare_function_name(gdb_text(lambda: block.function.name)))
    name = symbol_at(address)
    return shown_name(bare_function_name(name)) if name is not None else None


_MANGLED = re.compile(r"_Z[A-Za-z0-9_.$]+")


def symbol_at(address):
    """The name the symbol table gives what starts at address, also without
    debug information; None if it names nothing there."""
    match = re.search(r"<([^+>]+)>$", gdb_text(gdb.format_address, address))
    if match is None:
        return None
    return demangled_symbol(match.group(1))


def demangled_symbol(name):
    """A symbol's name as gdb shows code's, demangled: gdb shows data
    symbols mangled. The name goes into a command line, so only one made of
    a mangled name's characters: a newline in it would start a command of
    its own."""
    if _MANGLED.fullmatch(name) is not None:
        try:
            name = gdb.execute("demangle -l c++ -- " + name, to_string=True).strip()
        except gdb.error:
            pass
    return name


def symbol_start(pc):
    """Where the function that the symbol table names at pc starts, also
    without debug information: gdb names the place with the offset into it.
    None if it names none there."""
    match = re.search(r"<[^+>]+(?:\+(\d+))?>$", gdb_text(gdb.format_address, pc))
    return pc - int(match.group(1) or 0) if match is not None else None


def starts_function(pc):
    """Whether a function's code starts at pc: gdb names the place with no
    offset."""
    return re.search(r"<[^+>]+>$", gdb_text(gdb.format_address, pc)) is not None
