"""Where the program keeps its locks and conditions.

A lock_t or cond_t is found wherever a variable of static storage holds
one: globals and statics of every scope (a function's statics included),
members of structures and elements of arrays, however nested. Which
variables those are depends only on the debug information; what each holds
is read at each stop (state.py)."""

import os

import gdb

from ..names import bare_function_name, shown_name
from .debug_info import block_start, cached, function_block
from .memory import word
from .text import gdb_text

# The tags of the structures behind lock_t and cond_t.
LOCK_TAG = "__lock_t_"
COND_TAG = "__cond_t_"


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
    if cached().places is None:
        cached().places = _find_places()
    return cached().places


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
            filename = os.path.basename(gdb_text(lambda: symbol.symtab.filename)) if symbol.symtab else "?"
            symbol_name = gdb_text(lambda: symbol.name)
            for index, (name, tag, element) in enumerate(_holders(shown_name(symbol_name), value)):
                address = word(element.address)
                order = (filename, symbol.line, symbol_name, index)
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


def _holds(kind):
    """Whether a value of this (typedef-stripped) type holds a lock or a
    condition."""
    if kind.code == gdb.TYPE_CODE_ARRAY:
        return _holds(kind.target().strip_typedefs())
    if kind.code != gdb.TYPE_CODE_STRUCT:
        return False
    if gdb_text(lambda: kind.tag) in (LOCK_TAG, COND_TAG):
        return True
    key = gdb_text(str, kind)
    if "{...}" in key:  # an unnamed structure: its name says nothing
        return any(_holds(f.type.strip_typedefs()) for f in kind.fields() if hasattr(f, "bitpos"))
    if key not in cached().holds:
        cached().holds[key] = False  # a structure cannot hold itself
        cached().holds[key] = any(_holds(f.type.strip_typedefs()) for f in kind.fields() if hasattr(f, "bitpos"))
    return cached().holds[key]


def _holders(name, value):
    """(name, tag, value) of every lock and condition inside value."""
    kind = value.type.strip_typedefs()
    if not _holds(kind):
        return
    if kind.code == gdb.TYPE_CODE_ARRAY:
        low, high = kind.range()
        for i in range(low, high + 1):
            yield from _holders("%s[%d]" % (name, i), value[i])
    elif gdb_text(lambda: kind.tag) in (LOCK_TAG, COND_TAG):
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
