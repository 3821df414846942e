"""Reading the program's memory: records as bytes, one read each, their
members decoded at the offsets the debug information gives them. One
system call per record, not one per member, and a record that cannot be
read is one error naming it. Nothing is ever written."""

import struct

import gdb

WORD_MASK = (1 << 64) - 1

# A queue or a list of contexts longer than this is taken for a broken one.
MAX_CHAIN_LENGTH = 1000000


def word(value):
    """An integer or pointer value as an unsigned 64-bit number."""
    return int(value) & WORD_MASK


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
        """The member's value in data, the record's bytes."""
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


class Members:
    """Some members of one structure type, read together and decoded in one
    step (the dear part among thousands of records)."""

    def __init__(self, kind, paths):
        fields = {path: Field(*member(kind, path)) for path in paths}
        self.size = max(f.offset + f.size for f in fields.values())
        self._paths = sorted(fields, key=lambda path: fields[path].offset)
        layout, end = "<", 0
        for path in self._paths:
            f = fields[path]
            if f.offset < end:
                raise gdb.GdbError("velkthread: the member %s of %s overlaps another: this extension does not match "
                                   "the library's version" % (path, kind))
            layout += "%dx%s" % (f.offset - end, f.format.format[1:])
            end = f.offset + f.size
        self._whole = struct.Struct(layout)

    def decode(self, data, base=0):
        """{path: value} of the record whose bytes start at base in data."""
        return dict(zip(self._paths, self._whole.unpack_from(data, base)))

    def read(self, address, what):
        return self.decode(read_bytes(address, self.size, what))

    def position(self, path):
        """Where a member's value is among those unpack() and values() give."""
        return self._paths.index(path)

    def unpack(self, data):
        """The members' values in data, the record's bytes, in the order of
        position()."""
        return self._whole.unpack_from(data)

    def values(self, address):
        """unpack() of the record at address; Unreadable (naming nothing) if
        it cannot be read."""
        return self.unpack(read_bytes(address, self.size, "a record"))


def read_queue(layout, address, what):
    """The elements of the queue_t at address, oldest first, and what broke
    off the reading of them (None if nothing did)."""
    try:
        node = layout.queue.read(address, what)["head"]
    except Unreadable as error:
        return [], str(error)
    elements, seen = [], set()
    data, following = layout.node.position("data"), layout.node.position("next")
    while node != 0:
        if node in seen:
            return elements, "the nodes of %s loop back after %d elements" % (what, len(elements))
        if len(elements) == MAX_CHAIN_LENGTH:
            return elements, "%s holds more than %d elements: its nodes are damaged" % (what, MAX_CHAIN_LENGTH)
        seen.add(node)
        try:
            values = layout.node.values(node)
        except Unreadable:
            return elements, str(Unreadable("node %d of %s" % (len(elements) + 1, what), node))
        elements.append(values[data])
        node = values[following]
    return elements, None
