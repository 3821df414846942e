"""The names of the functions and variables at the addresses a log gives,
from the modules it lists: their symbol tables, and their DWARF where
there is some (in the file, or in the separate debug file found for it,
view/elf.py), named by objects.py as gdb's extension names them.

A log is untrusted: a classmate may send one. A module's path is used only
as the absolute name of an existing regular file, read in this process,
never handed to another program; any other path is refused, with a message
naming it, and the module's addresses stay as the log writes them
(MODULE+0xOFFSET). A file whose ELF or DWARF cannot be read is said once,
and named as far as the rest of it allows.
"""

import bisect
import os

from .demangle import demangled
from .names import bare_function_name, printable, shown_name, thread_argument, thread_name
from .objects import COND, LOCK, object_name, unnamed
from .view.dwarf import DwarfError, Variables
from .view.elf import ElfFile, FileError, NoReader, debug_directories, refusal, said

# The nearest symbols before an address that may still cover it: one that
# starts earlier and is larger (a structure around a smaller symbol) is
# rare, and never more than this far back.
_LOOK_BACK = 8


class _Module:
    """One module's file, symbols and variables, read when first needed."""

    def __init__(self, elf):
        self.elf = elf
        self.symbols = elf.symbols()
        self.starts = [symbol.start for symbol in self.symbols]
        self.variables = None  # Variables, once its DWARF is needed; False when it has none

    def covering(self, offset):
        """The Symbol whose extent holds offset, the latest starting; None
        if none does."""
        index = bisect.bisect_right(self.starts, offset) - 1
        for symbol in reversed(self.symbols[max(0, index - _LOOK_BACK):index + 1]):
            if symbol.start <= offset < symbol.start + max(symbol.size, 1):
                return symbol
        return None


class Symbols:
    """Names for a log's addresses. modules: {module: path} as the log
    gives them, the program first; sizes: {"lock_t": bytes, "cond_t":
    bytes}, to name an element of an array of locks where only a symbol
    table is known; warn(text): told each refusal and each file that
    cannot be read; environment: where the debug-file directories are
    named (VELKTHREAD_DEBUG_FILE_DIRECTORY)."""

    def __init__(self, modules, sizes, warn, environment=os.environ):
        self.modules = modules
        self.program = next(iter(modules), None)
        self.element_sizes = {LOCK: sizes["lock_t"], COND: sizes["cond_t"]}
        self.warn = warn
        self.directories = debug_directories(environment, warn)
        self.read = {}
        self.names = {}
        self.no_reader = False

    def close(self):
        """Closes the files read."""
        for read in self.read.values():
            if read is not None:
                read.elf.close()

    def name(self, address, kind=None):
        """What an address as the log writes it names ("deadlock+0x4060" ->
        "B", "bank.accounts[1].lock", "seats[2]"); kind (LOCK, COND): the
        object there is one of those. The address itself where nothing
        names it."""
        key = (address, kind)
        if key not in self.names:
            self.names[key] = self._name(address, kind)
        return self.names[key]

    def sync(self, address, kind):
        """How a sentence names the lock or condition at address: 'A', or
        'at ADDRESS' where nothing names it (on the heap, say)."""
        named = self.name(address, kind)
        return named if named != address else unnamed(address)

    def thread(self, entry, argument):
        """A thread's name from its entry function and argument: the
        argument as the program prints it, or as the address of the object
        it points to ('&bank.accounts[2]')."""
        named = self.name(argument)
        return thread_name(self.name(entry), "&" + named if named != argument else thread_argument(argument))

    def _name(self, address, kind):
        module, plus, offset = address.rpartition("+")
        if not plus or module not in self.modules or not offset.startswith("0x") or len(offset) > 18:
            return address
        try:
            offset = int(offset, 16)
        except ValueError:
            return address
        read = self._module(module)
        symbol = read.covering(offset) if read is not None else None
        if symbol is None:
            return address
        spelled = _shown(symbol.name)
        inside = offset - symbol.start
        if symbol.code:
            return spelled if inside == 0 else f"{spelled}+{inside}"
        if not self._plain(read, symbol, inside, kind):
            variable = self._variable(module, read, symbol.start)
            if variable is not None:
                return object_name(variable.name, read.variables.layout(variable), inside, kind)
        return self._from_symbol(read, symbol, spelled, inside, kind)

    def _plain(self, read, symbol, inside, kind):
        """Whether the symbol table alone names the object as the debug
        information would: a lock or condition that is the whole variable,
        under a name that is the variable's own."""
        element = self.element_sizes.get(kind)
        whole = inside == 0 and element is not None and (symbol.size == element or read.elf.padded)
        return whole and "." not in symbol.name

    def _from_symbol(self, read, symbol, spelled, inside, kind):
        """The name a symbol table alone gives: an element of an array of
        locks or conditions by its size, anything else by its offset."""
        element = self.element_sizes.get(kind)
        if inside == 0 and (element is None or symbol.size <= element or read.elf.padded):
            return spelled
        if element and (symbol.size % element == 0 or read.elf.padded) and inside % element == 0:
            return f"{spelled}[{inside // element}]"
        return f"{spelled}+{inside}"

    def _variable(self, module, read, start):
        """The DWARF's variable at start, or None (no DWARF, or none
        there); DWARF that cannot be read is said once, and left."""
        if read.variables is None:
            read.variables = False
            debug = read.elf.dwarf()
            if debug is not None:
                try:
                    read.variables = Variables(debug)
                except Exception as error:  # pyelftools' own errors, for a malformed file
                    self._unreadable(module, read, said(error))
        if read.variables is False:
            return None
        try:
            variable = read.variables.at(start)
            if variable is not None:
                read.variables.layout(variable)
            return variable
        except DwarfError as error:
            self._unreadable(module, read, str(error))
        except Exception as error:  # pyelftools' own errors, for a malformed file
            self._unreadable(module, read, said(error))
        return None

    def _unreadable(self, module, read, reason):
        read.variables = False
        self.warn(f"the debug information of {printable(module)} ('{printable(read.elf.debug_file)}') cannot be "
                  f"read ({printable(reason)}): its names come from its symbol table")

    def _module(self, module):
        if module not in self.read:
            self.read[module] = self._read(module)
        return self.read[module]

    def _read(self, module):
        path = self.modules[module]
        why = refusal(path)
        if why is not None:
            self.warn(f"the path of the module {printable(module)}, '{printable(path)}', {why}: refused, so its "
                      "addresses stay unnamed")
            return None
        if self.no_reader:
            return None
        try:
            elf = ElfFile(path, self.directories)
        except NoReader as error:
            self.no_reader = True
            self.warn(f"{error}: addresses stay unnamed")
            return None
        except FileError as error:
            self.warn(f"'{printable(path)}' {error}: the addresses of {printable(module)} stay unnamed")
            return None
        try:
            read = _Module(elf)
        except Exception as error:  # pyelftools' own errors, for a malformed file
            elf.close()
            self.warn(f"'{printable(path)}' cannot be read as an ELF file ({printable(said(error))}): the "
                      f"addresses of {printable(module)} stay unnamed")
            return None
        if module == self.program and read.elf.dwarf() is None:
            self.warn(self._no_debug_information(path, read))
        return read

    def _no_debug_information(self, path, read):
        where = ", ".join(self.directories) or "no debug-file directory"
        looked = "by its build ID or debug link" if read.elf.build_id() or read.elf.debug_link() else "for it"
        names = ("its variables are named from its symbol table alone" if read.elf.has_symbol_table()
                 else "it has no symbols either, so its addresses stay as the log writes them")
        return (f"{printable(path)} has no debug information (none in the file, and no debug file {looked} "
                f"in {printable(where)}): {names}")


def _shown(spelled):
    """A symbol's name as a person writes it: demangled, without the
    parameters or the anonymous namespace."""
    name = demangled(spelled) if spelled.startswith("_Z") else None
    return shown_name(bare_function_name(name if name is not None else spelled))
