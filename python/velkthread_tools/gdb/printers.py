"""gdb's printers of lock_t, cond_t and queue_t: the contexts they hold,
named as the commands name them."""

import gdb
import gdb.printing

from ..names import printable
from .memory import MAX_CHAIN_LENGTH, Unreadable, word
from .places import COND_TAG, LOCK_TAG
from .state import Sync, snapshot
from .text import gdb_text


def print_elements():
    """gdb's "print elements" limit, None when unlimited."""
    limit = gdb.parameter("print elements")
    return None if limit is None or limit == 0 else int(limit)


def name_list(library, addresses, damage):
    limit = print_elements()
    shown = addresses if limit is None else addresses[:limit]
    more = ["..."] if len(shown) < len(addresses) else []
    broken = ["velkthread: " + damage] if damage is not None and not more else []
    return "{" + ", ".join([library.name(address) for address in shown] + more + broken) + "}"


class Printer:
    def __init__(self, value):
        self.value = value

    def to_string(self):
        try:
            library = snapshot()
            address = self.value.address
        except (gdb.error, gdb.GdbError):
            library = address = None
        if library is None or address is None:
            # No program, the library not loaded, or a value that is no
            # record in memory: the fields as they are.
            return gdb_text(self.value.format_string, raw=True)
        try:
            return printable(self.describe(library, word(address)))  # names from symbols: see print_lines
        except (gdb.error, gdb.GdbError):
            return gdb_text(self.value.format_string, raw=True)


class LockPrinter(Printer):
    """lock_t: 'held by HOLDER, waiting: [...]' or 'free'."""

    def describe(self, library, address):
        lock = Sync(library, LOCK_TAG, address, None)
        if not lock.set_up:
            return "velkthread: " + lock.damage if lock.damage else "not set up (thread_lock_init has not run)"
        if lock.holder is None:
            waiting = ", waiting: " + name_list(library, lock.waiters, lock.damage) if lock.waiters else ""
            return "free" + waiting
        return "held by %s, waiting: %s" % (library.name(lock.holder), name_list(library, lock.waiters, lock.damage))


class CondPrinter(Printer):
    """cond_t: 'sleeping: [...]'."""

    def describe(self, library, address):
        cond = Sync(library, COND_TAG, address, None)
        if not cond.set_up:
            return "velkthread: " + cond.damage if cond.damage else "not set up (thread_cond_init has not run)"
        return "sleeping: " + name_list(library, cond.waiters, cond.damage)


class QueuePrinter:
    """queue_t: its elements, oldest first, named when they are contexts,
    as an array: "set print elements" limits how many are read and shown."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        return "queue of %d" % int(self.value["size"])

    def display_hint(self):
        return "array"

    def children(self):
        try:
            library = snapshot()
            nodes = library.layout.node
        except (gdb.error, gdb.GdbError):
            library, nodes = None, None
        node, seen = word(self.value["head"]), set()
        while node != 0 and len(seen) < MAX_CHAIN_LENGTH:
            label = "[%d]" % len(seen)
            if node in seen:
                yield label, "velkthread: the nodes loop back here"
                return
            seen.add(node)
            try:
                if nodes is not None:
                    fields = nodes.read(node, "node %d" % len(seen))
                    data, node = fields["data"], fields["next"]
                else:
                    value = gdb.Value(node).cast(self.value["head"].type).dereference()
                    data, node = word(value["data"]), word(value["next"])
            except (Unreadable, gdb.MemoryError) as error:
                yield label, "velkthread: %s" % error
                return
            yield label, printable(library.name(data)) if library is not None else "%#x" % data
        if node != 0:  # as read_queue says it: never left out in silence
            yield "[%d]" % len(seen), "velkthread: more than %d elements: its nodes are damaged" % MAX_CHAIN_LENGTH


def printers():
    collection = gdb.printing.RegexpCollectionPrettyPrinter("velkthread")
    collection.add_printer("lock_t", "^__lock_t_$", LockPrinter)
    collection.add_printer("cond_t", "^__cond_t_$", CondPrinter)
    collection.add_printer("queue_t", "^__queue_t$", QueuePrinter)
    return collection
