"""The record a run under the explorer writes (lib/run_record.h), read from
the layout the file states: the choices its schedule made, where the
library's trace lies in its standard output, thread_waitall's results and
the library's fatal error.

The file is the program's, so nothing in it is trusted: a layout or a
slot that is not what the library writes is a RecordError, one sentence,
never a traceback. A field the layout names and these tools do not know
is let pass while it is empty (a newer library's, unused by this run), and
refused once it holds anything, since what it says would be dropped."""

import struct
from array import array

from .errors import ToolError

MAGIC = b"velkthread record 1\n"

# The element types a layout may name: their array typecodes (native order,
# which is little endian on the only machine the library builds for).
TYPES = {"u8": "B", "u32": "I", "u64": "Q", "i64": "q"}

# The fields the explorer reads, and what kind each must be.
NUMBERS = ("threads", "step_limit_reached", "trace_unplaced")
ARRAYS = {"choice_kinds": "u8", "choice_widths": "u32", "choice_positions": "u32", "trace": "u64",
          "waitall": "i64", "error": "u8", "program": "u8", "library": "u8"}

# The largest layout text the library writes is far below this.
MOST_LAYOUT = 4096


class RecordError(ToolError):
    """A record that is not one the library writes."""


class Record:
    """One record's fields, each an attribute by its name: a number an int,
    an array an array.array (u8 ones bytes)."""

    __slots__ = tuple(NUMBERS) + tuple(ARRAYS)


_layouts = {}  # the layout text -> its fields, [(name, kind, type, slot offset)], and where the slots end


def _layout(data, name):
    end = data.find(b"\n\n", 0, MOST_LAYOUT)
    if not data.startswith(MAGIC) or end < 0:
        raise RecordError(f"{name} is not a run's record of this library")
    text = bytes(data[:end + 2])
    known = _layouts.get(text)
    if known is not None:
        return known
    fields = []
    at = (end + 2 + 7) // 8 * 8
    for line in text[len(MAGIC):-2].split(b"\n"):
        words = line.decode("ascii", errors="replace").split(" ")
        if len(words) == 2 and words[0] == "number":
            fields.append((words[1], "number", None, at))
            at += 8
        elif len(words) == 3 and words[0] == "array" and words[2] in TYPES:
            fields.append((words[1], "array", words[2], at))
            at += 24
        else:
            raise RecordError(f"{name}: its layout has a line that is no field: {line[:80]!r}")
    for wanted in NUMBERS:
        if not any(field == wanted and kind == "number" for field, kind, _, _ in fields):
            raise RecordError(f"{name}: its layout has no number {wanted}")
    for wanted, kind in ARRAYS.items():
        if not any(field == wanted and type_ == kind for field, _, type_, _ in fields):
            raise RecordError(f"{name}: its layout has no array {wanted} of {kind}")
    _layouts[text] = known = (fields, at + 8)
    return known


def read(data, name):
    """The Record in data (bytes, or a memoryview of the file's bytes);
    name: the record as a message calls it."""
    fields, slots_end = _layout(data, name)
    if len(data) < slots_end:
        raise RecordError(f"{name} ends within its slots")
    record = Record()
    size = len(data)
    for field, kind, type_, at in fields:
        if kind == "number":
            value = struct.unpack_from("<Q", data, at)[0]
            if field in NUMBERS:
                setattr(record, field, value)
            elif value:
                raise RecordError(f"{name} holds {field}, which these tools do not know: update them")
            continue
        offset, capacity, count = struct.unpack_from("<3Q", data, at)
        width = array(TYPES[type_]).itemsize
        if count > capacity or offset < slots_end or offset + capacity * width > size:
            raise RecordError(f"{name}: its array {field} lies outside the file")
        if field not in ARRAYS:
            if count:
                raise RecordError(f"{name} holds {field}, which these tools do not know: update them")
            continue
        stretch = data[offset:offset + count * width]
        if type_ == "u8":
            setattr(record, field, bytes(stretch))
        else:
            values = array(TYPES[type_])
            values.frombytes(stretch)
            setattr(record, field, values)
    return record
