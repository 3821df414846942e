"""gdb's velkthread commands: each reads the library's state at this stop
(state.snapshot()) and prints a report of it (reports.py, backtrace.py)."""

import gc

import gdb

from .backtrace import backtrace_all, backtrace_one
from .memory import word
from .places import COND_TAG, LOCK_TAG
from ..names import printable
from .reports import contexts_report, print_lines, scheduler_report, stuck_report, sync_reports, unset_note, whole_report
from .state import snapshot


class ReportCommand(gdb.Command):
    """A command that prints a report of the library's state at this stop:
    report(library, argument) gives its lines. Python's collector of
    reference cycles is off while it runs: it would walk the thousands of
    records and of the model's objects again and again as they are made,
    and what a command makes holds no cycle that lasts beyond the stop.

    A command that takes no argument refuses one rather than ignore it: for
    "velkthread" it is a subcommand gdb does not have."""

    takes_argument = False

    def __init__(self, name, kind=gdb.COMMAND_STATUS, complete=gdb.COMPLETE_NONE, prefix=False):
        super().__init__(name, kind, complete, prefix)
        self.name = name

    def invoke(self, argument, from_tty):
        if argument.strip() and not self.takes_argument:
            raise gdb.GdbError(self.refusal(printable(argument.strip())))
        collecting = gc.isenabled()
        gc.disable()
        try:
            library = snapshot()
            print_lines(library, self.report(library, argument.strip()))
        finally:
            if collecting:
                gc.enable()

    def refusal(self, argument):
        return "velkthread: %s takes no argument, not '%s'" % (self.name, argument)


class VelkthreadCommand(ReportCommand):
    """Show velkthread's scheduler, contexts, locks and conditions.

    Without a subcommand, shows what "velkthread scheduler", "velkthread
    contexts", "velkthread locks" and "velkthread conditions" show. Contexts are
    numbered in creation order (0 the scheduler, 1 the main thread, 2, 3, ...
    the threads) and named "the scheduler", "the main thread", or by a thread's
    entry function and argument, each followed by "@" and the address of its
    record."""

    def __init__(self):
        super().__init__("velkthread", prefix=True)

    def report(self, library, argument):
        return whole_report(library)

    def refusal(self, argument):
        return ("velkthread: no subcommand '%s': velkthread scheduler, contexts, locks, conditions, backtrace "
                "or stuck" % argument)


class SchedulerCommand(ReportCommand):
    """Show the running context, the ready queue and the unfinished threads.

    The ready queue is shown oldest first; then how many created threads
    have not finished, and whether the scheduler has started."""

    def __init__(self):
        super().__init__("velkthread scheduler")

    def report(self, library, argument):
        return scheduler_report(library)


class ContextsCommand(ReportCommand):
    """Show every context in creation order, and what it is doing.

    Each context has its number and what it is doing: ready, running, blocked
    on a lock, asleep on a condition, waiting in thread_waitall, or finished.
    A finished thread is listed while a lock still names it its holder; the
    scheduler frees the others' records, and their numbers, never given
    again, show as "finished; its record is freed", up to the last context
    made."""

    def __init__(self):
        super().__init__("velkthread contexts")

    def report(self, library, argument):
        return contexts_report(library)


class LocksCommand(ReportCommand):
    """Show every lock: free or held, its holder, its waiters (oldest first).

    A lock is found wherever a variable of static storage holds one (globals,
    statics of any scope, members and array elements), and wherever a context
    is blocked on one."""

    def __init__(self):
        super().__init__("velkthread locks")

    def report(self, library, argument):
        return unset_note(library) + sync_reports(library, LOCK_TAG)


class ConditionsCommand(ReportCommand):
    """Show every condition and its sleepers (oldest first).

    A condition is found as a lock is (see "help velkthread locks")."""

    def __init__(self):
        super().__init__("velkthread conditions")

    def report(self, library, argument):
        return unset_note(library) + sync_reports(library, COND_TAG)


class BacktraceCommand(ReportCommand):
    """Show where a parked context is stopped: velkthread backtrace [CONTEXT]

    CONTEXT is an expression for a context's record: a ucontext_t pointer such
    as A.owner, running or master, the record itself such as bigbrother, or an
    address printed after "@". Without it, every context is shown. The stack is
    unwound from the registers saved in the record, as gdb unwinds a caller's
    frame, so frame #0 is the library call that parked the context; the
    library's own functions below it show as one line, "... inside the
    library". Nothing is written to the program, and it works on a core file
    too."""

    takes_argument = True

    def __init__(self):
        super().__init__("velkthread backtrace", gdb.COMMAND_STACK, gdb.COMPLETE_EXPRESSION)

    def report(self, library, argument):
        if not argument:
            return backtrace_all(library)
        address = self._record_address(library, argument)
        if address == 0:
            raise gdb.GdbError(
                "velkthread: %s is a null pointer, not a context (running is null while the processor passes "
                "between contexts)" % argument
            )
        waiting = library.not_initialised()
        if waiting is not None:
            raise gdb.GdbError("velkthread: " + waiting)
        context = library.context(address)
        if context is None:
            if library.is_freed_running(address):
                return [library.name(address) + ": it has no frames any more"]
            raise gdb.GdbError("velkthread: %#x is %s" % (address, library.not_listed()))
        return backtrace_one(library, context)

    @staticmethod
    def _record_address(library, expression):
        value = gdb.parse_and_eval(expression)
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_STRUCT:
            return word(value.address)
        return word(value.cast(library.layout.context_pointer))


class StuckCommand(ReportCommand):
    """Explain why the program is stuck, or would be.

    For each context that neither runs nor is ready: what it waits for (a lock
    and who holds it, a condition and that only a signal wakes it); then the
    wait-for cycles among the blocked threads (deadlocks), locks whose holder
    has finished, and sleepers that no running or ready thread can signal."""

    def __init__(self):
        super().__init__("velkthread stuck")

    def report(self, library, argument):
        return stuck_report(library)


def make_commands():
    """Makes gdb's velkthread commands (again: each replaces the one of its
    name)."""
    for command in (VelkthreadCommand, SchedulerCommand, ContextsCommand, LocksCommand, ConditionsCommand,
                    BacktraceCommand, StuckCommand):
        command()
