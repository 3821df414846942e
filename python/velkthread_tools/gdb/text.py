"""Text that gdb gives of the program: the names of its symbols, functions,
variables and types, the names of its files, a value as gdb prints it.
They are bytes in the program's files, which anyone can write. gdb's Python
hands each over as a str decoded as UTF-8 and fails on bytes that are not
UTF-8, with a UnicodeDecodeError; that error holds the bytes, which are then
read as names.printable_bytes reads a program's output: each byte that is
not UTF-8 stands as a lone surrogate, which printable() shows as '\\xNN'.
Such a name is only ever shown, never given back to gdb (can_look_up)."""

from ..names import printable


def gdb_text(read, *arguments, **keywords):
    """read(*arguments, **keywords), a call of gdb's that gives text, as a
    str even when the program's bytes in it are not UTF-8."""
    try:
        return read(*arguments, **keywords)
    except UnicodeDecodeError as error:
        return bytes(error.object).decode("utf-8", errors="surrogateescape")


def can_look_up(name):
    """Whether a name may be given back to gdb, to look a symbol up by it:
    it holds no byte that was not UTF-8 (gdb would have to encode it) and
    nothing that printable() escapes (gdb warns of such a name, and shows it
    as it is in the warning)."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return printable(name) == name
