"""The names of the functions and variables at the addresses a log gives,
from the symbol tables of the modules it lists, read with binutils' nm.

A log is untrusted: a classmate may send one. A module's path is used only
as the absolute name of an existing regular file, and reaches nm after
"--", so that no path can become an option (--plugin=...) or a file of
options (@FILE); any other path is refused, with a message naming it, and
the module's addresses stay as the log writes them (MODULE+0xOFFSET).
"""

import bisect
import os
import stat
import subprocess

from .names import bare_function_name, printable, shown_name, thread_argument, thread_name
from .programs import which

# The symbol types that name code or data (nm's letters; "u" is a unique
# global, as an inline variable of C++ is).
_TYPES = set("tTwWbBdDrRvVu")

# No module of a program takes nm longer to read.
NM_TIME_LIMIT = 60


def refusal(path):
    """Why a module's path from a log is not used, or None when it is the
    absolute name of an existing regular file."""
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


class Table:
    """One module's symbols: sorted starts, and for each (start, size,
    name); padded: whether the module is built with AddressSanitizer,
    whose variables' symbols may cover the redzone after them too."""

    def __init__(self, entries, padded):
        entries.sort()
        self.starts = [entry[0] for entry in entries]
        self.entries = entries
        self.padded = padded

    def covering(self, offset):
        """The (start, size, name) whose extent holds offset, the latest
        starting; None if none does."""
        index = bisect.bisect_right(self.starts, offset) - 1
        for start, size, name in reversed(self.entries[max(0, index - 8):index + 1]):
            if start <= offset < start + max(size, 1):
                return start, size, name
        return None


class Symbols:
    """Names for a log's addresses. modules: {module: path} as the log
    gives them; sizes: {"lock_t": bytes, "cond_t": bytes}, to name an
    element of an array of locks; warn(text): told each refusal."""

    def __init__(self, modules, sizes, warn):
        self.modules = modules
        self.element_sizes = {"lock": sizes["lock_t"], "cond": sizes["cond_t"]}
        self.warn = warn
        self.tables = {}
        self.names = {}
        self.nm = None

    def name(self, address, kind=None):
        """What the symbols call an address as the log writes it
        ("deadlock+0x4060" -> "B", "locks[1]", "buffer+8"); kind ("lock",
        "cond") names an element of an array of them. The address itself
        where no symbol covers it."""
        key = (address, kind)
        if key not in self.names:
            self.names[key] = self._name(address, kind)
        return self.names[key]

    def _name(self, address, kind):
        module, plus, offset = address.rpartition("+")
        if not plus or module not in self.modules or not offset.startswith("0x") or len(offset) > 18:
            return address
        try:
            offset = int(offset, 16)
        except ValueError:
            return address
        table = self._table(module)
        found = table.covering(offset) if table is not None else None
        if found is None:
            return address
        start, size, name = found
        name = shown_name(bare_function_name(name))
        inside = offset - start
        element = self.element_sizes.get(kind)
        if inside == 0 and (element is None or size <= element or table.padded):
            return name
        if element and (size % element == 0 or table.padded) and inside % element == 0:
            return f"{name}[{inside // element}]"
        return f"{name}+{inside}"

    def thread(self, entry, argument):
        """A thread's name from its entry function and argument: the
        argument as the program prints it, or as the address of the object
        the symbols name ('&buffers[1]')."""
        named = self.name(argument)
        return thread_name(self.name(entry), "&" + named if named != argument else thread_argument(argument))

    def _table(self, module):
        if module not in self.tables:
            self.tables[module] = self._read(module)
        return self.tables[module]

    def _read(self, module):
        path = self.modules[module]
        why = refusal(path)
        if why is not None:
            self.warn(f"the path of the module {printable(module)}, '{printable(path)}', {why}: refused, so its "
                      "addresses stay unnamed")
            return None
        if self.nm is None:
            self.nm = which("nm") or ""
            if not self.nm:
                self.warn("nm (binutils) is not on PATH: addresses stay unnamed")
        if not self.nm:
            return None
        try:
            listing = subprocess.run([self.nm, "-S", "-C", "--", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/",
                                     env=dict(os.environ, LC_ALL="C"), timeout=NM_TIME_LIMIT, check=False)
        except subprocess.TimeoutExpired:
            self.warn(f"nm took more than {NM_TIME_LIMIT} s on '{printable(path)}': its addresses stay unnamed")
            return None
        except OSError as error:
            self.warn(f"nm cannot be run ({error.strerror}): addresses stay unnamed")
            self.nm = ""
            return None
        entries, padded = [], False
        for line in listing.stdout.decode("utf-8", errors="surrogateescape").splitlines():
            fields = line.split(" ", 3)
            padded = padded or line.endswith(" __asan_init")
            if len(fields) != 4 or fields[2] not in _TYPES:
                continue
            try:
                entries.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
            except ValueError:
                continue
        return Table(entries, padded)
