"""How the tools name things and show text: function names without their
parameters, a thread by its entry function and argument, and any text from
a program, a log or a symbol table made safe for a terminal."""

import re


def bare_function_name(name):
    """A function's name without its parameter list: 'threadLockAB(void*)'
    -> 'threadLockAB'. C++ symbols carry one, which may itself hold
    parentheses ('f(void (*)(int))')."""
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


def shown_name(name):
    """A C++ name as a person writes it in its own file: without the
    anonymous namespace ('(anonymous namespace)::f' -> 'f')."""
    return name.replace("(anonymous namespace)::", "")


def thread_name(function, argument):
    """A thread as the tools name it: its entry function and the argument
    it was given, 'threadLockAB(0)' (see thread_argument)."""
    return f"{function}({argument})"


# The programs carry an int in a thread's pointer argument and print it in
# decimal: a value in int's range is shown that way.
_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1
_HEX_ADDRESS = re.compile("0x[0-9a-fA-F]{1,16}")


def thread_argument(address):
    """A thread's argument as a program prints it: an address written as
    '0x...' whose value, read as a signed 64-bit number, is in int's range
    in decimal ('0x1a' -> '26', '0xffffffffffffffff' -> '-1'); anything
    else (a larger address, MODULE+0xOFFSET) as it is written."""
    if _HEX_ADDRESS.fullmatch(address) is None:
        return address
    value = int(address[2:], 16)
    if value >= 1 << 63:
        value -= 1 << 64
    return str(value) if _INT_MIN <= value <= _INT_MAX else address


def printable(text):
    """text with every character that str.isprintable refuses written as an
    escape ('\\n', '\\t', '\\x1b', '\\u202e'): the C0 and C1 controls and
    DEL, which move a terminal's cursor, change its colours or set its
    title; the format characters that reorder or hide text (bidirectional
    overrides, zero-width characters); and lone surrogates, which stand for
    the bytes surrogateescape could not decode ('\\xNN'). Printable text,
    non-ASCII included, is left as it is."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _escape(c) for c in text)


def _escape(character):
    code = ord(character)
    if character == "\n":
        return "\\n"
    if character == "\t":
        return "\\t"
    if character == "\r":
        return "\\r"
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
        return f"\\x{code - 0xDC00:02x}"
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable_bytes(data):
    """Bytes a program printed, shown as printable(): UTF-8 where it is,
    each other byte as '\\xNN'."""
    return printable(data.decode("utf-8", errors="surrogateescape"))
