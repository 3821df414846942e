"""A program's or a library's ELF file, read in this process with pyelftools
(Debian: python3-pyelftools), running nothing: the libraries it needs, its
symbols, and its debug information, found in the file itself or in the
separate debug file gdb would find for it: by its build ID
(DIRECTORY/.build-id/xx/yyyy.debug), then by its debug link (beside the
file, in .debug/ beside it, and under DIRECTORY at the file's own folder),
DIRECTORY being each debug-file directory (/usr/lib/debug unless
VELKTHREAD_DEBUG_FILE_DIRECTORY names others, as gdb's debug-file-directory
does). Every path used is absolute: nothing is looked for in the working
directory, and nothing read from a file is ever more than a file's name."""

import os
import re
import stat
import struct
import zlib

MISSING = "pyelftools is not installed (Debian: python3-pyelftools)"

DEBUG_DIRECTORIES_VARIABLE = "VELKTHREAD_DEBUG_FILE_DIRECTORY"
DEFAULT_DEBUG_DIRECTORY = "/usr/lib/debug"

# Larger than any real file's; a build ID or a debug link past them is
# not a real one.
MAX_BUILD_ID, MAX_DEBUG_LINK = 64, 4096
_BUILD_ID = re.compile("[0-9a-f]{4,}")

# The symbol types that name code, and those that name data.
_CODE = {2: True, 10: True, 1: False}  # STT_FUNC, STT_GNU_IFUNC; STT_OBJECT
_SHN_UNDEF, _SHN_LORESERVE = 0, 0xFF00
_STB_LOCAL = 0


class FileError(Exception):
    """A file that is not an ELF file this reads, said in a few words."""


class NoReader(FileError):
    """pyelftools is missing: no file can be read."""


def _elf_file_class():
    """pyelftools' ELFFile, imported when a file is first read: a command
    that reads none (--help, explore) does not pay for it."""
    try:
        from elftools.elf.elffile import ELFFile  # pylint: disable=import-outside-toplevel
    except ImportError:
        raise NoReader(MISSING) from None
    return ELFFile


def refusal(path):
    """Why a path from a log is not used, or None when it is the absolute
    name of an existing regular file."""
    if "\0" in path:
        return "holds a NUL byte"
    if not os.path.isabs(path):
        return "is not an absolute path"
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    if not stat.S_ISREG(mode):
        return "is not a regular file"
    return None


def debug_directories(environment, warn):
    """The debug-file directories: VELKTHREAD_DEBUG_FILE_DIRECTORY's
    absolute folders, separated by ':', or /usr/lib/debug when it is unset
    or empty. A relative one is said and left out."""
    value = environment.get(DEBUG_DIRECTORIES_VARIABLE, "")
    if not value:
        return [DEFAULT_DEBUG_DIRECTORY]
    folders = []
    for folder in value.split(":"):
        if folder and os.path.isabs(folder) and "\0" not in folder:
            folders.append(os.path.normpath(folder))
        else:
            warn(f"{DEBUG_DIRECTORIES_VARIABLE}: '{folder}' is not an absolute path: left out")
    return folders


class Symbol:
    """A function or variable of the symbol table: where it starts (its
    address in the file, as the log writes offsets), its size in bytes,
    its name as spelled, whether it is code, and whether it is local to
    its file (a static)."""

    __slots__ = ("start", "size", "name", "code", "local")

    def __init__(self, start, size, name, code, local):
        self.start = start
        self.size = size
        self.name = name
        self.code = code
        self.local = local


def _open(path):
    """The ELFFile of a file (which it keeps open for the run)."""
    elf_file = _elf_file_class()
    try:
        stream = open(path, "rb")  # pylint: disable=consider-using-with (read as long as the run names things)
    except OSError as error:
        raise FileError(f"cannot be read ({error.strerror})") from None
    try:
        return elf_file(stream)
    except Exception as error:  # pyelftools says what is wrong in its own exceptions
        stream.close()
        raise FileError(f"cannot be read as an ELF file ({said(error)})") from None


def said(error):
    """What an error of pyelftools says, in one short line, with its kind
    (what it says alone may be a bare number: a KeyError's key)."""
    text = str(error).strip().splitlines()
    first = text[0][:120] if text and text[0] else ""
    return f"{type(error).__name__}: {first}" if first else type(error).__name__


def _section(elf, name):
    """A section that holds data (not one a stripped or debug-only file
    keeps as a header alone), or None."""
    section = elf.get_section_by_name(name)
    if section is None or section["sh_type"] == "SHT_NOBITS" or section["sh_size"] == 0:
        return None
    return section


class ElfFile:
    """One module of a log: its symbols and its debug information, each
    read when first asked and kept for the run.

    path: the file; directories: the debug-file directories; debug_file:
    the path its debug information comes from once dwarf() has looked
    (the file itself, a separate debug file, or None when it has none);
    padded: whether it is built with AddressSanitizer, whose variables'
    symbols may cover the redzone after them too."""

    def __init__(self, path, directories):
        self.path = path
        self.directories = directories
        self.elf = _open(path)
        self.padded = False
        self.debug_file = None
        self._debug_elf = None
        self._looked_for_debug = False
        self._symbols = None
        self._opened = [self.elf]

    def close(self):
        for elf in self._opened:
            elf.stream.close()

    # ---- The separate debug file ----

    def _find_debug_file(self):
        """(path, ELFFile) of the debug information: the file's own, or
        that of the debug file found for it; None when there is none."""
        if _section(self.elf, ".debug_info") is not None:
            return self.path, self.elf
        for candidate, check in self._candidates():
            if refusal(candidate) is not None:
                continue
            try:
                found = _open(candidate)
            except FileError:
                continue
            self._opened.append(found)
            if check(candidate, found) and _section(found, ".debug_info") is not None:
                return candidate, found
        return None

    def _candidates(self):
        """(path, check) of each place gdb looks, in its order."""
        build_id = self.build_id()
        if build_id is not None:
            for folder in self.directories:
                path = os.path.join(folder, ".build-id", build_id[:2], build_id[2:] + ".debug")
                yield path, lambda _path, found: _build_id(found) == build_id
        link = self.debug_link()
        if link is not None:
            name, crc = link
            here = os.path.dirname(os.path.realpath(self.path))
            places = [os.path.join(here, name), os.path.join(here, ".debug", name)]
            places += [os.path.join(folder, here.lstrip("/"), name) for folder in self.directories]
            for path in places:
                if os.path.realpath(path) != os.path.realpath(self.path):
                    yield path, lambda path, _found: _crc32(path) == crc

    def build_id(self):
        """The file's build ID in hexadecimal, or None."""
        return _build_id(self.elf)

    def debug_link(self):
        """(name, CRC-32) of the file's .gnu_debuglink, or None; a name that
        is not a plain file name is no link."""
        section = _section(self.elf, ".gnu_debuglink")
        if section is None:
            return None
        data = section.data()[:MAX_DEBUG_LINK + 8]
        end = data.find(b"\0")
        if end <= 0:
            return None
        name = data[:end].decode("utf-8", errors="surrogateescape")
        at = (end + 4) & ~3
        if len(data) < at + 4 or "/" in name or name in (".", ".."):
            return None
        crc, = struct.unpack_from("<I" if self.elf.little_endian else ">I", data, at)
        return name, crc

    def dwarf(self):
        """The ELFFile whose DWARF describes this file (itself or its debug
        file), or None."""
        if not self._looked_for_debug:
            self._looked_for_debug = True
            found = self._find_debug_file()
            if found is not None:
                self.debug_file, self._debug_elf = found
        return self._debug_elf

    # ---- Symbols ----

    def symbols(self):
        """Its functions and variables, sorted by where they start: from
        the symbol table of the debug file, else of the file, else from its
        dynamic symbols."""
        if self._symbols is None:
            self._symbols = self._read_symbols()
        return self._symbols

    def has_symbol_table(self):
        """Whether it keeps its symbol table (.symtab), as a program that is
        not stripped does, beyond the dynamic symbols any has."""
        return any(_section(elf, ".symtab") is not None for elf in (self.elf, self.dwarf()) if elf is not None)

    def _read_symbols(self):
        tables = []
        debug = self.dwarf()
        if debug is not None and debug is not self.elf:
            tables.append(debug)
        tables.append(self.elf)
        for elf in tables:
            for name in (".symtab", ".dynsym"):
                section = _section(elf, name)
                if section is not None:
                    found = _symbols_of(elf, section)
                    self.padded = self.padded or any(s.name == "__asan_init" for s in found)
                    defined = [s for s in found if s.code is not None]
                    if defined:
                        defined.sort(key=lambda s: s.start)
                        return defined
        return []


def _build_id(elf):
    for section in elf.iter_sections():
        if section["sh_type"] != "SHT_NOTE" or section["sh_size"] > 1 << 16:
            continue
        for note in section.iter_notes():
            if note["n_type"] == "NT_GNU_BUILD_ID" and note["n_descsz"] <= MAX_BUILD_ID:
                build_id = note["n_desc"]
                if isinstance(build_id, str) and _BUILD_ID.fullmatch(build_id):
                    return build_id
    return None


def _crc32(path):
    crc = 0
    try:
        with open(path, "rb") as data:
            for block in iter(lambda: data.read(1 << 20), b""):
                crc = zlib.crc32(block, crc)
    except OSError:
        return None
    return crc


def _symbols_of(elf, section):
    """Every symbol of a symbol table, its name read as bytes (a name that
    is not UTF-8 keeps its bytes as surrogates, shown as escapes); code is
    None for one that names neither code nor data, or is not defined."""
    strings = elf.get_section(section["sh_link"])
    names = strings.data() if strings is not None and strings["sh_type"] != "SHT_NOBITS" else b""
    data = section.data()
    wide = elf.elfclass == 64
    order = "<" if elf.little_endian else ">"
    layout = struct.Struct(order + ("IBBHQQ" if wide else "IIIBBH"))
    step = section["sh_entsize"] or layout.size
    if step < layout.size:
        raise FileError(f"has symbols of {step} bytes in {section.name}")
    found = []
    for at in range(0, len(data) - layout.size + 1, step):
        fields = layout.unpack_from(data, at)
        if wide:
            name, info, _, shndx, value, size = fields
        else:
            name, value, size, info, _, shndx = fields
        code = _CODE.get(info & 0xF) if _SHN_UNDEF < shndx < _SHN_LORESERVE else None
        end = names.find(b"\0", name)
        spelled = names[name:end if end >= 0 else len(names)].decode("utf-8", errors="surrogateescape")
        found.append(Symbol(value, size, spelled, code, info >> 4 == _STB_LOCAL))
    return found


def needed_libraries(path):
    """The names of the libraries the program at path needs (its dynamic
    section's DT_NEEDED entries), [] for one linked statically, and None
    when it is not an ELF file this reads."""
    try:
        elf = _open(path)
    except FileError:
        return None
    with elf.stream:
        try:
            dynamic = next((s for s in elf.iter_segments() if s["p_type"] == "PT_DYNAMIC"), None)
            if dynamic is None:
                return []
            return [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
        except Exception:  # pyelftools' own errors, for a malformed file
            return None


def dynamic_symbols(path):
    """The names of the dynamic symbols (defined or not) of the ELF file at
    path, from its .dynsym section; None when it is not an ELF file this
    reads or has no such section. NoReader when pyelftools is missing."""
    try:
        elf = _open(path)
    except NoReader:
        raise
    except FileError:
        return None
    with elf.stream:
        try:
            section = _section(elf, ".dynsym")
            return None if section is None else {symbol.name for symbol in _symbols_of(elf, section)}
        except Exception:  # pyelftools' own errors, and FileError, for a malformed file
            return None
