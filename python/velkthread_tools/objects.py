"""How every tool names an object of a program by its address: a variable,
a member of a structure, an element of an array, as deep as the program's
types go ("bank.accounts[1].lock", "tellers[0]"), and an object no variable
holds, by its address ("at 0x55555555a6e0").

A front end says what it knows of the memory there: the variable whose
storage holds the address, and the Layout of that variable's type, which
the viewer reads from the program's DWARF and gdb from its own types. The
words come from here alone, so that the two say the same.
"""

LOCK, COND = "lock", "cond"
STRUCTURE, ARRAY, OTHER = "structure", "array", "other"

# The tags of the structures behind lock_t and cond_t (velkthread.h), by
# which both front ends know a lock or a condition in a program's types.
LOCK_TAG, COND_TAG = "__lock_t_", "__cond_t_"
SYNC_TAGS = {LOCK_TAG: LOCK, COND_TAG: COND}

# Deeper than any real program's types: a layout below it is taken as
# unknown memory, so that a hostile file's chain of types ends.
MAX_DEPTH = 48


class Member:
    """A member of a structure or union. name: as the program writes it,
    or None for an unnamed member or a base class, whose members are named
    as the parent's own; offset: its first byte from the structure's;
    layout: its type's Layout."""

    __slots__ = ("name", "offset", "layout")

    def __init__(self, name, offset, layout):
        self.name = name
        self.offset = offset
        self.layout = layout


class Layout:
    """What is known of the memory of a type.

    kind: LOCK or COND (a lock_t or a cond_t), STRUCTURE (a structure or a
    union), ARRAY, or OTHER (anything else: a number, a pointer, a type
    whose layout is not known); size: its bytes, None when not known;
    members: a STRUCTURE's Members, in the order the program declares them;
    element, count: an ARRAY's element Layout and number of elements (None
    when not known, as for a flexible array member)."""

    __slots__ = ("kind", "size", "members", "element", "count", "_syncs")

    def __init__(self, kind, size, members=(), element=None, count=None):
        self.kind = kind
        self.size = size
        self.members = tuple(members)
        self.element = element
        self.count = count
        self._syncs = None  # whether it holds a lock or a condition, once asked

    def holds_syncs(self):
        """Whether a lock or a condition lies anywhere inside."""
        if self._syncs is None:
            self._syncs = False  # a layout met again on the way holds none more
            if self.kind in (LOCK, COND):
                self._syncs = True
            elif self.kind == ARRAY:
                self._syncs = self.count != 0 and self.element is not None and self.element.holds_syncs()
            elif self.kind == STRUCTURE:
                self._syncs = any(member.layout.holds_syncs() for member in self.members)
        return self._syncs


UNKNOWN = Layout(OTHER, None)


def unnamed(address):
    """A lock or condition that no variable holds (on the heap, or in a
    program without names), by its address as the front end writes it."""
    return f"at {address}"


def scoped(scope, name):
    """A function's static as gdb names it: 'worker::tally'."""
    return name if scope is None else f"{scope}::{name}"


def object_name(variable, layout, offset, kind=None):
    """The object at offset inside the variable named `variable`, whose
    type has that layout: 'bank.accounts[1].lock'; with '+N' after the
    innermost object found, when the address lies N bytes into it.

    kind (LOCK, COND): the object is one of those, and the walk goes down
    to it (a lock that is a structure's first member is named as the
    member). Without a kind (what a thread's argument points to) it goes
    down only as far as the address needs: to the largest object that
    starts there, except that an array is named by its element
    ('&tellers[0]', as C passes an array)."""
    words, depth = [variable], 0
    while depth < MAX_DEPTH:
        depth += 1
        if layout.kind == ARRAY:
            index = _index(layout, offset)
            if index is None:
                break
            words.append(f"[{index}]")
            offset -= index * layout.element.size
            layout = layout.element
        elif layout.kind == STRUCTURE and (offset != 0 or kind is not None):
            member = _member_holding(layout, offset, kind)
            if member is None:
                break
            if member.name is not None:
                words.append("." + member.name)
            offset -= member.offset
            layout = member.layout
        else:
            break
    if offset != 0:
        words.append(f"+{offset}")
    return "".join(words)


def _index(layout, offset):
    """The element of an array that holds offset, or None."""
    size = layout.element.size if layout.element is not None else None
    if not size or offset < 0:
        return None
    index = offset // size
    return index if layout.count is None or index < layout.count else None


def _member_holding(layout, offset, kind):
    """The member that holds offset: of those, one that leads to a `kind`
    starting there, if any; else the first."""
    holding = [m for m in layout.members if _holds_offset(m, offset)]
    if kind is not None:
        for member in holding:
            if _leads_to(member.layout, offset - member.offset, kind, 0):
                return member
    return holding[0] if holding else None


def _holds_offset(member, offset):
    size = member.layout.size
    return member.offset <= offset and (size is None or offset < member.offset + max(size, 1))


def _leads_to(layout, offset, kind, depth):
    """Whether a `kind` starts at offset inside layout."""
    if layout.kind == kind:
        return offset == 0
    if depth >= MAX_DEPTH or not layout.holds_syncs():
        return False
    if layout.kind == ARRAY:
        index = _index(layout, offset)
        return index is not None and _leads_to(layout.element, offset - index * layout.element.size, kind, depth + 1)
    return any(_leads_to(m.layout, offset - m.offset, kind, depth + 1) for m in layout.members
               if _holds_offset(m, offset))


def syncs(variable, layout):
    """(name, offset, kind) of every lock and condition inside a variable,
    in the order of its members and elements: the names object_name gives
    their addresses."""
    stack = [(variable, 0, layout, 0)]
    while stack:
        name, offset, layout, depth = stack.pop()
        if layout.kind in (LOCK, COND):
            yield name, offset, layout.kind
        elif depth >= MAX_DEPTH or not layout.holds_syncs():
            continue
        elif layout.kind == ARRAY:
            size = layout.element.size or 0
            if size > 0 and layout.count is not None:
                stack.extend((f"{name}[{i}]", offset + i * size, layout.element, depth + 1)
                             for i in reversed(range(layout.count)))
        else:
            stack.extend((name if m.name is None else f"{name}.{m.name}", offset + m.offset, m.layout, depth + 1)
                         for m in reversed(layout.members))
