"""The libraries an ELF program needs (the DT_NEEDED entries of its dynamic
section), read from the file without running anything: how a program that
wrote no event log is told to use no libvelkthread at all."""

import struct

PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5

# Larger than any real program's; a table past them is not read.
MAX_HEADERS, MAX_DYNAMIC, MAX_NAME = 4096, 65536, 4096


def needed_libraries(path):
    """The names of the libraries the program at path needs, [] for one
    linked statically, and None when it is not an ELF file this reads."""
    try:
        with open(path, "rb") as program:
            return _needed(program)
    except (OSError, struct.error, ValueError):
        return None


def _needed(program):
    ident = program.read(16)
    if len(ident) < 16 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
        return None
    wide = ident[4] == 2
    order = "<" if ident[5] == 1 else ">"
    word = order + ("Q" if wide else "I")
    header = program.read(48 if wide else 36)
    if wide:
        phoff, = struct.unpack_from(order + "Q", header, 16)
        phentsize, phnum = struct.unpack_from(order + "HH", header, 38)
    else:
        phoff, = struct.unpack_from(order + "I", header, 12)
        phentsize, phnum = struct.unpack_from(order + "HH", header, 26)
    if phnum > MAX_HEADERS:
        return None
    loads, dynamic = [], None
    for index in range(phnum):
        program.seek(phoff + index * phentsize)
        entry = program.read(phentsize)
        if wide:
            kind, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", entry)
        else:
            kind, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", entry)
        if kind == PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
    if dynamic is None:
        return []
    program.seek(dynamic[0])
    table = program.read(min(dynamic[1], MAX_DYNAMIC))
    step = struct.calcsize(word) * 2
    needed, strtab = [], None
    for at in range(0, len(table) - step + 1, step):
        tag, value = struct.unpack_from(word + word[1], table, at)
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            needed.append(value)
        elif tag == DT_STRTAB:
            strtab = value
    if strtab is None:
        return None
    base = next((offset + strtab - vaddr for vaddr, offset, size in loads if vaddr <= strtab < vaddr + size), None)
    if base is None:
        return None
    names = []
    for value in needed:
        program.seek(base + value)
        name = program.read(MAX_NAME).split(b"\0", 1)[0]
        names.append(name.decode("utf-8", errors="surrogateescape"))
    return names


SHT_DYNSYM = 11
# Larger than any real library's table of dynamic symbols.
MAX_SECTIONS, MAX_SYMBOLS_BYTES = 65536, 64 << 20


def dynamic_symbols(path):
    """The names of the dynamic symbols (defined or not) of the 64-bit
    little-endian ELF file at path, from its .dynsym section; None when it
    is not such a file or has none this reads."""
    try:
        with open(path, "rb") as module:
            return _dynamic_symbols(module)
    except (OSError, struct.error, ValueError, IndexError):
        return None


def _dynamic_symbols(module):
    header = module.read(64)
    if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
        return None
    shoff, = struct.unpack_from("<Q", header, 40)
    shentsize, shnum = struct.unpack_from("<HH", header, 58)
    if shentsize != 64 or shnum > MAX_SECTIONS:
        return None
    module.seek(shoff)
    table = module.read(shentsize * shnum)
    sections = [struct.unpack_from("<IIQQQQIIQQ", table, index * 64) for index in range(shnum)]
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM or entsize != 24 or size > MAX_SYMBOLS_BYTES:
            continue
        _, _, _, _, names_offset, names_size, _, _, _, _ = sections[link]
        if names_size > MAX_SYMBOLS_BYTES:
            return None
        module.seek(offset)
        symbols = module.read(size)
        module.seek(names_offset)
        strings = module.read(names_size)
        found = set()
        for at in range(0, len(symbols) - 23, 24):
            name, = struct.unpack_from("<I", symbols, at)
            if 0 < name < len(strings):
                found.add(strings[name:strings.index(b"\0", name)].decode("utf-8", errors="surrogateescape"))
        return found
    return None
