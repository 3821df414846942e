"""The name of a function or variable that a C++ symbol spells in the
Itanium ABI's mangling, as a person writes it, without the parameters:
'_ZN12_GLOBAL__N_17holdAllEPv' -> '(anonymous namespace)::holdAll',
'_ZZN12_GLOBAL__N_18useTallyEPvE5tally' -> '(anonymous namespace)::useTally::tally'.

Only the names a program's threads, locks and conditions have are read:
plain, nested and local names, of namespaces, classes, constructors and
destructors. Anything else (templates, operators, the ABI's abbreviations)
gives None, and the tools show the symbol as it is spelled."""

import re

_SOURCE_NAME = re.compile(r"([1-9][0-9]*)")
_ANONYMOUS_NAMESPACE = "_GLOBAL__N"
# The entity at the end of a local name, after the function's encoding:
# E <source name>, then perhaps a discriminator (_N, or __NN_).
_LOCAL_ENTITY = (re.compile(r"E([1-9][0-9]*)([A-Za-z_][A-Za-z0-9_$]*)"),
                 re.compile(r"E([1-9][0-9]*)([A-Za-z_][A-Za-z0-9_$]*?)(?:_[0-9]|__[0-9]+_)"))


class _Unread(Exception):
    """A part of the mangling this reader does not know."""


def demangled(symbol):
    """The qualified name a mangled symbol spells, or None (see above)."""
    if not symbol.startswith("_Z"):
        return None
    symbol = symbol.split(".", 1)[0]  # a compiler's suffix: .cold, .isra.0, .constprop.0
    try:
        name, _ = _name(symbol, 2)
    except (_Unread, IndexError, ValueError):
        return None
    return name


def _name(text, at):
    """(the name that starts at text[at], where it ends)."""
    if text.startswith("Z", at):
        return _local_name(text, at + 1)
    if text.startswith("N", at):
        return _nested_name(text, at + 1)
    if text.startswith("St", at):
        part, at = _source_name(text, at + 2)
        return "std::" + part, at
    if text.startswith("L", at):  # internal linkage: a static of the file
        at += 1
    part, at = _source_name(text, at)
    if text.startswith("I", at):
        raise _Unread("template arguments")
    return part, at


def _nested_name(text, at):
    """N [qualifiers] part ... E."""
    while text[at] in "rVKRO":  # the qualifiers of a member function's object
        at += 1
    parts = []
    while text[at] != "E":
        if text.startswith("St", at) and not parts:
            parts.append("std")
            at += 2
        elif text.startswith("L", at):
            at += 1
        elif text[at] == "C" and parts and text[at + 1] in "12345":
            parts.append(parts[-1])
            at += 2
        elif text[at] == "D" and parts and text[at + 1] in "012345":
            parts.append("~" + parts[-1])
            at += 2
        else:
            part, at = _source_name(text, at)
            parts.append(part)
    if not parts:
        raise _Unread("an empty nested name")
    return "::".join(parts), at + 1


def _local_name(text, at):
    """Z <the function's encoding> E <the entity's name>: the function's
    parameters are not read; the entity is the source name that ends the
    symbol."""
    function, at = _name(text, at)
    for end in range(at, len(text)):
        for entity in _LOCAL_ENTITY if text[end] == "E" else ():
            match = entity.fullmatch(text, end)
            if match is not None and int(match.group(1)) == len(match.group(2)):
                return f"{function}::{match.group(2)}", len(text)
    raise _Unread("a local entity that is not a plain name")


def _source_name(text, at):
    """<length> <identifier>; an anonymous namespace's as gdb shows it."""
    match = _SOURCE_NAME.match(text, at)
    if match is None:
        raise _Unread(f"{text[at:at + 1]!r} where a name was expected")
    length = int(match.group(1))
    start = match.end()
    part = text[start:start + length]
    if len(part) != length:
        raise _Unread("a name longer than the symbol")
    if part.startswith(_ANONYMOUS_NAMESPACE):
        part = "(anonymous namespace)"
    return part, start + length
