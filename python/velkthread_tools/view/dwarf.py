"""The variables of static storage that a module's DWARF describes, found by
their addresses, each with its name as gdb gives it ("bank", "ns::table",
"worker::tally" for a static of the function worker) and the Layout of its
type (objects.py).

Read with pyelftools as far as a name needs, for a big program's sake: the
outer entries of each compilation unit (its globals and statics, inside
namespaces too, the standard library's last), one unit after another
until the address is found; the functions' statics only when no outer
entry holds the address; and of the types, only those of the variables
named. A file whose entries loop or go deeper than any real program's ends
in DwarfError."""

from ..names import shown_name
from ..objects import ARRAY, MAX_DEPTH, OTHER, STRUCTURE, SYNC_TAGS, UNKNOWN, Layout, Member, scoped

_DW_OP_ADDR, _DW_OP_ADDRX, _DW_OP_GNU_ADDR_INDEX, _DW_OP_PLUS_UCONST = 0x03, 0xA1, 0xFB, 0x23
_QUALIFIERS = {"DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_restrict_type",
               "DW_TAG_atomic_type", "DW_TAG_immutable_type"}
_STRUCTURES = {"DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"}
_BLOCKS = {"DW_TAG_lexical_block"}
_EXPRESSIONS = {"DW_FORM_exprloc", "DW_FORM_block", "DW_FORM_block1", "DW_FORM_block2", "DW_FORM_block4"}
_CONSTANTS = {"DW_FORM_data1", "DW_FORM_data2", "DW_FORM_data4", "DW_FORM_data8", "DW_FORM_udata",
              "DW_FORM_sdata", "DW_FORM_implicit_const"}


class DwarfError(Exception):
    """Debug information that cannot be what a compiler wrote."""


class Variable:
    """A variable of static storage: its name, and its type's entry (None
    when the debug information gives none)."""

    __slots__ = ("name", "type")

    def __init__(self, name, type_entry):
        self.name = name
        self.type = type_entry


class Variables:
    """The variables of one module's DWARF (an ELFFile that has some)."""

    def __init__(self, elf):
        self.info = elf.get_dwarf_info(relocate_dwarf_sections=False)
        self._found = {}  # address -> Variable, for every one met so far
        self._scopes = {}  # a declaration's entry offset -> the scope it is declared in
        self._outer = self._scan(functions=False)
        self._inner = None
        self._layouts = {}

    def at(self, address):
        """The Variable that starts at address, or None."""
        while address not in self._found:
            if next(self._outer, None) is None:
                if self._inner is None:
                    self._inner = self._scan(functions=True)
                if next(self._inner, None) is None:
                    self._found[address] = None
        return self._found[address]

    def layout(self, variable):
        return self._layout(variable.type, 0) if variable.type is not None else UNKNOWN

    # ---- Finding the variables ----

    def _scan(self, functions):
        """Goes through every unit, recording the variables met: with
        functions, only those inside functions. Yields after each unit."""
        for unit in self.info.iter_CUs():
            top = unit.get_top_DIE()
            stack, later = [(top, (), None, 0)], []
            while stack or later:
                entry, scope, function, depth = stack.pop() if stack else later.pop(0)
                if depth > MAX_DEPTH:
                    raise DwarfError("entries nested deeper than any program's")
                for child in _children(entry):
                    tag = child.tag
                    if tag == "DW_TAG_variable":
                        if function is not None or not functions:
                            self._record(unit, child, scope, function)
                    elif tag == "DW_TAG_namespace":
                        name = _text(child, "DW_AT_name") or "(anonymous namespace)"
                        (later if _implementations(name) else stack).append((child, scope + (name,), function,
                                                                              depth + 1))
                    elif functions and tag == "DW_TAG_subprogram" and child.has_children:
                        name = self._name(child)
                        if name is not None:
                            inner = shown_name("::".join(scope + (name,)))
                            stack.append((child, scope, scoped(function, inner) if function else inner, depth + 1))
                    elif functions and function is not None and tag in _BLOCKS:
                        stack.append((child, scope, function, depth + 1))
            yield unit

    def _record(self, unit, entry, scope, function):
        if "DW_AT_declaration" in entry.attributes:
            self._scopes[entry.offset] = scope
            return
        address = _address(self.info, unit, entry)
        if address is None or address in self._found:
            return
        declared = _specification(entry)
        name = self._name(entry)
        if name is None:
            return
        if declared is not None and declared.offset in self._scopes:
            scope = self._scopes[declared.offset]
        name = shown_name("::".join(scope + (name,)))
        self._found[address] = Variable(scoped(function, name), _type_of(entry))

    def _name(self, entry):
        """An entry's DW_AT_name, or its declaration's or origin's."""
        for _ in range(4):
            name = _text(entry, "DW_AT_name")
            if name is not None or entry is None:
                return name
            entry = _specification(entry)
            if entry is None:
                return None
        return None

    # ---- Types ----

    def _layout(self, entry, depth):
        if entry.offset in self._layouts:
            return self._layouts[entry.offset]
        self._layouts[entry.offset] = UNKNOWN  # a type met again inside itself
        layout = self._read_layout(entry, depth) if depth < MAX_DEPTH else UNKNOWN
        self._layouts[entry.offset] = layout
        return layout

    def _read_layout(self, entry, depth):
        tag = entry.tag
        size = _constant(entry, "DW_AT_byte_size")
        if tag in _QUALIFIERS:
            target = _type_of(entry)
            return self._layout(target, depth + 1) if target is not None else UNKNOWN
        if tag in _STRUCTURES:
            kind = SYNC_TAGS.get(_text(entry, "DW_AT_name"))
            if kind is not None:
                return Layout(kind, size)
            if "DW_AT_declaration" in entry.attributes:
                return UNKNOWN
            return Layout(STRUCTURE, size, self._members(entry, tag == "DW_TAG_union_type", depth))
        if tag == "DW_TAG_array_type":
            target = _type_of(entry)
            element = self._layout(target, depth + 1) if target is not None else UNKNOWN
            counts = [_count(child) for child in _children(entry) if child.tag == "DW_TAG_subrange_type"]
            for count in reversed(counts or [None]):
                known = count is not None and element.size is not None
                element = Layout(ARRAY, count * element.size if known else None, element=element, count=count)
            return element
        return Layout(OTHER, size)

    def _members(self, entry, union, depth):
        members = []
        for child in _children(entry):
            if child.tag not in ("DW_TAG_member", "DW_TAG_inheritance"):
                continue
            attributes = child.attributes
            if "DW_AT_declaration" in attributes or "DW_AT_bit_size" in attributes:
                continue  # a static member (a variable of its own), or a bit-field
            offset = _member_offset(child)
            if offset is None:
                if not union:
                    continue
                offset = 0
            target = _type_of(child)
            layout = self._layout(target, depth + 1) if target is not None else UNKNOWN
            name = _text(child, "DW_AT_name") if child.tag == "DW_TAG_member" else None
            members.append(Member(name, offset, layout))
        return members


def _implementations(namespace):
    """Whether a namespace is the standard library's own (std, and the
    names the language reserves for it, __gnu_cxx, __cxxabiv1, ...), where
    a program's variables are not."""
    return namespace == "std" or namespace.startswith("__")


def _children(entry):
    """An entry's children, which follow it: one that does not is a loop."""
    last = entry.offset
    for child in entry.iter_children():
        if child.offset <= last:
            raise DwarfError(f"entries that loop (at {child.offset:#x})")
        last = child.offset
        yield child


def _text(entry, name):
    attribute = entry.attributes.get(name)
    if attribute is None or not isinstance(attribute.value, bytes):
        return None
    return attribute.value.decode("utf-8", errors="surrogateescape")


def _reference(entry, name):
    if name not in entry.attributes:
        return None
    try:
        return entry.get_DIE_from_attribute(name)
    except NotImplementedError:  # a type unit, or a supplementary file: not read
        return None


def _type_of(entry):
    for _ in range(4):
        if entry is None:
            return None
        found = _reference(entry, "DW_AT_type")
        if found is not None:
            return found
        entry = _specification(entry)
    return None


def _specification(entry):
    return _reference(entry, "DW_AT_specification") or _reference(entry, "DW_AT_abstract_origin")


def _constant(entry, name):
    attribute = entry.attributes.get(name)
    if attribute is None or attribute.form not in _CONSTANTS or not isinstance(attribute.value, int):
        return None
    return attribute.value if attribute.value >= 0 else None


def _count(subrange):
    count = _constant(subrange, "DW_AT_count")
    if count is not None:
        return count
    upper = _constant(subrange, "DW_AT_upper_bound")
    if upper is None:
        return None
    return upper - (_constant(subrange, "DW_AT_lower_bound") or 0) + 1


def _member_offset(member):
    attribute = member.attributes.get("DW_AT_data_member_location")
    if attribute is None:
        return None
    if attribute.form in _CONSTANTS:
        return attribute.value if isinstance(attribute.value, int) and attribute.value >= 0 else None
    if attribute.form in _EXPRESSIONS and attribute.value[:1] == [_DW_OP_PLUS_UCONST]:
        return _uleb(attribute.value, 1)[0]
    return None


def _address(info, unit, entry):
    """The address a variable's location names (DW_OP_addr, or an index
    into .debug_addr), or None for any other location (a thread-local
    variable, an optimised one)."""
    attribute = entry.attributes.get("DW_AT_location")
    if attribute is None or attribute.form not in _EXPRESSIONS or not attribute.value:
        return None
    expression = attribute.value
    width = unit.header.address_size
    if expression[0] == _DW_OP_ADDR and len(expression) == 1 + width:
        return int.from_bytes(bytes(expression[1:]), "little" if unit.structs.little_endian else "big")
    if expression[0] in (_DW_OP_ADDRX, _DW_OP_GNU_ADDR_INDEX):
        index, end = _uleb(expression, 1)
        return info.get_addr(unit, index) if end == len(expression) else None
    return None


def _uleb(data, at):
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at
    raise DwarfError("a number cut off")
