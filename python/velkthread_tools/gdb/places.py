"""Where the program keeps its locks and conditions, and the names of the
objects its variables of static storage hold.

A lock_t or cond_t is found wherever a variable of static storage holds
one: globals and statics of every scope (a function's statics included),
members of structures and elements of arrays, however nested. Which
variables those are depends only on the debug information; what each holds
is read at each stop (state.py). Every name is made by objects.py from the
Layout of the variable's type as gdb knows it, as the viewer makes it from
the program's DWARF, so that both say the same words."""

import bisect
import os
import re

import gdb

from ..names import bare_function_name, printable, shown_name, thread_argument
from ..objects import (ARRAY, COND, COND_TAG, LOCK, LOCK_TAG, MAX_DEPTH, OTHER, STRUCTURE, SYNC_TAGS, UNKNOWN,
                       Layout, Member, object_name, syncs)
from .debug_info import block_start, cached, demangled_symbol, function_block
from .memory import word
from .text import can_look_up, gdb_text

TAGS = {LOCK: LOCK_TAG, COND: COND_TAG}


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
    _find_statics()
    return cached().places


class Static:
    """A variable of static storage: where it starts, its size, its name
    as a Place gives it, and its type's Layout."""

    __slots__ = ("start", "size", "name", "layout")

    def __init__(self, start, size, name, layout):
        self.start = start
        self.size = size
        self.name = name
        self.layout = layout


def _find_statics():
    """Fills cached().places, and cached().statics (every variable of
    static storage of the units that know lock_t or cond_t, by address)."""
    if cached().places is not None:
        return
    found, statics = {}, {}
    for block, scope in _static_storage_blocks():
        for symbol in block:
            if not symbol.is_variable or symbol.addr_class != gdb.SYMBOL_LOC_STATIC:
                continue
            try:
                value = symbol.value()
                start = word(value.address)
                size = symbol.type.sizeof
            except gdb.error:
                continue
            symbol_name = gdb_text(lambda: symbol.name)
            name = shown_name(symbol_name)
            layout = layout_of(symbol.type)
            shown = name if scope is None else "%s::%s" % (scope, name)
            statics.setdefault(start, Static(start, size, shown, layout))
            filename = os.path.basename(gdb_text(lambda: symbol.symtab.filename)) if symbol.symtab else "?"
            for index, (inner, offset, kind) in enumerate(syncs(name, layout)):
                address = start + offset
                order = (filename, symbol.line, symbol_name, index)
                if address not in found:
                    found[address] = Place(TAGS[kind], address, inner, scope, filename, order)
    cached().places = sorted(found.values(), key=lambda place: place.order)
    cached().statics = sorted(statics.values(), key=lambda static: static.start)
    cached().static_starts = [static.start for static in cached().statics]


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
        units.setdefault((gdb_text(lambda: symtab.objfile.filename), static.start, static.end), symtab)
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
    filename = gdb_text(lambda: function.symtab.filename)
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
            yield block, shown_name(bare_function_name(gdb_text(lambda: scope.print_name))) if scope is not None else None
            block = block.superblock


def _enclosing_function(block):
    while block is not None and block.function is None:
        block = block.superblock
    return block.function if block is not None else None


def layout_of(kind, depth=0):
    """The Layout of a gdb.Type (objects.py)."""
    kind = kind.strip_typedefs()
    key = gdb_text(str, kind)
    named = "{...}" not in key  # an unnamed structure: its name says nothing
    layouts = cached().layouts
    if named and key in layouts:
        return layouts[key]
    if named:
        layouts[key] = UNKNOWN  # a structure cannot hold itself
    layout = _read_layout(kind, depth) if depth < MAX_DEPTH else UNKNOWN
    if named:
        layouts[key] = layout
    return layout


def _read_layout(kind, depth):
    try:
        size = kind.sizeof
    except gdb.error:  # an incomplete type
        return UNKNOWN
    if kind.code == gdb.TYPE_CODE_ARRAY:
        low, high = kind.range()
        return Layout(ARRAY, size, element=layout_of(kind.target(), depth + 1), count=max(high - low + 1, 0))
    if kind.code not in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION):
        return Layout(OTHER, size)
    tag = gdb_text(lambda: kind.tag)
    if tag in SYNC_TAGS:
        return Layout(SYNC_TAGS[tag], size)
    try:
        fields = kind.fields()
    except UnicodeDecodeError as error:
        # gdb's Python gives a type's members all at once, each name as
        # UTF-8: one name that is not stops them all.
        _say_members_unreadable(gdb_text(str, kind), bytes(error.object))
        return Layout(OTHER, size)
    members = []
    for f in fields:
        if not hasattr(f, "bitpos") or f.bitsize:  # a static member (a variable of its own), or a bit-field
            continue
        name = None if f.is_base_class or not f.name else f.name  # unnamed: its members are the parent's
        members.append(Member(name, f.bitpos // 8, layout_of(f.type, depth + 1)))
    return Layout(STRUCTURE, size, members)


def _say_members_unreadable(type_name, member):
    """Says once per type that what it holds is named by offset, since
    gdb cannot give its members."""
    said = cached().unreadable_members
    if type_name in said:
        return
    said.add(type_name)
    gdb.write(printable("velkthread: %s has a member whose name is not UTF-8 (%s), which gdb's Python cannot "
                        "read: what it holds is named by its offset (VARIABLE+N), and is not found among the program's "
                        "variables" % (type_name, member.decode("utf-8", "surrogateescape")))
              + "\n", gdb.STDERR)


def object_at(address, kind=None):
    """How a person names the object at address: the variable of static
    storage that holds it and the way inside ('bank.accounts[2]'); from
    the symbol table without debug information ('bank+48'); None when no
    variable holds it (the heap, a stack)."""
    static = _static_holding(address)
    if static is not None:
        return object_name(static.name, static.layout, address - static.start, kind)
    return _object_of_symbol(address, kind)


def _static_holding(address):
    _find_statics()
    statics = cached().statics
    index = bisect.bisect_right(cached().static_starts, address) - 1
    if index >= 0 and address < statics[index].start + max(statics[index].size, 1):
        return statics[index]
    return None


_COVERING = re.compile(r"<([^<>]+?)(?:\+([0-9]+))?>$")


def _object_of_symbol(address, kind):
    """The object at address as the symbol table and gdb's lookup by name
    give it, for a variable of a unit that knows no lock_t (or code, named
    as the viewer names it: 'worker', 'worker+16')."""
    try:
        match = _COVERING.search(gdb_text(gdb.format_address, address))
    except gdb.error:
        return None
    if match is None:
        return None
    name, inside = demangled_symbol(match.group(1)), int(match.group(2) or 0)
    try:
        # A name gdb cannot be given is no variable's of the debug
        # information either.
        symbol = (gdb.lookup_global_symbol(name) or gdb.lookup_static_symbol(name)) if can_look_up(name) else None
        if symbol is not None and symbol.is_variable and word(symbol.value().address) == address - inside:
            return object_name(shown_name(gdb_text(lambda: symbol.name)), layout_of(symbol.type), inside, kind)
    except gdb.error:
        pass
    shown = shown_name(bare_function_name(name))
    return shown if inside == 0 else "%s+%d" % (shown, inside)


def argument_name(address):
    """A thread's argument as every tool shows it: a pointer to an object
    of static storage as that object's address ('&tellers[1]'), an int as
    the program prints it, anything else in hexadecimal. A value in int's
    range is taken for a pointer only where a variable is known to lie."""
    shown = thread_argument("%#x" % address)
    if not shown.startswith("0x") and _static_holding(address) is None:
        return shown
    named = object_at(address)
    return "&" + named if named is not None else shown
