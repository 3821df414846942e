"""Runs every command of the velkthread extension at many stops of one
program: on entering each function of libvelkthread (found in the debug
information: whatever the library's own functions are called) and at each
line of the scheduler's loop (thread_watcher), for the first few times each is reached,
once each thread_waitall has returned to its caller, and before the program
runs and after it has ended. gdb runs this file with -x after sourcing the
extension and session.py, before sweep.gdb, which runs the sweep with gdb's
own output muted; the program and its arguments are given with --args. The
extension has put its package on sys.path.

A command may refuse as command_checks.py says; gdb unable to read memory
is a failure too. At the end it prints one line: that every command ran
cleanly, or each failure. gdb writes a Python exception's trace on standard
error, which the test checks too.
"""

import os

import gdb
from command_checks import COMMANDS, FailureReport, check, failures
from velkthread_tools.gdb.places import LOCK_TAG, places

# Each breakpoint is disabled once it has been hit this often.
HITS = 3

# Besides the commands every sweep runs.
OWN_COMMANDS = ["velkthread backtrace running", "velkthread backtrace master", "velkthread backtrace &bigbrother"]


def has_process():
    return gdb.selected_inferior().pid != 0


def where():
    if not has_process():
        return "with no process"
    frame = gdb.newest_frame()
    sal = frame.find_sal()
    line = ":%d" % sal.line if sal.symtab is not None else ""
    return "in %s%s" % (frame.name() or "??", line)


def value_commands():
    """print of the ready queue and of every lock and condition."""
    commands = []
    try:
        if has_process() and int(gdb.parse_and_eval("ready")) != 0:
            commands += ["print ready", "print *ready"]
    except gdb.error:
        pass  # the library is not loaded yet
    # The extension's own list of the places of locks and conditions.
    for place in places():
        kind = "lock_t" if place.tag == LOCK_TAG else "cond_t"
        commands.append("print *(%s *) %#x" % (kind, place.address))
    return commands


def run_all():
    for command in COMMANDS + OWN_COMMANDS + value_commands():
        check(command, where())


def library_functions():
    """Every function of the library: of each compilation unit made from a
    source in the folder of thread_libinit's or below it, whatever the
    library calls its functions and files."""
    anchor = gdb.lookup_global_symbol("thread_libinit")
    if anchor is None or anchor.symtab is None:
        failures.append("no debug information for thread_libinit")
        return []
    folder = os.path.dirname(anchor.symtab.fullname())
    names = set()
    sources = sorted(os.path.join(under, name) for under, _, files in os.walk(folder) for name in files)
    for source in sources:
        if not source.endswith((".c", ".cpp")):
            continue
        try:
            places = gdb.decode_line("%s:1" % source)[1] or []
        except gdb.error:
            continue  # a source the library is not made from
        for place in places:
            symtab = place.symtab
            for block in (symtab.global_block(), symtab.static_block()):
                for function in block:
                    if function.is_function:
                        names.add(function.name)
    if not names:
        failures.append("no function of the library found in %s" % folder)
    return sorted(names)


def scheduler_line_addresses():
    """The first address of each line of the scheduler's loop."""
    scheduler = gdb.lookup_global_symbol("thread_watcher")
    start = int(scheduler.value().address)
    block = gdb.block_for_pc(start)
    # The function's own block, not one of a function inlined at its start.
    while not block.superblock.is_static and not block.superblock.is_global:
        block = block.superblock
    seen = set()
    addresses = []
    for entry in scheduler.symtab.linetable():
        if block.start <= entry.pc < block.end and entry.line not in seen:
            seen.add(entry.line)
            addresses.append(entry.pc)
    return addresses


def set_breakpoints():
    breakpoints = [gdb.Breakpoint(name) for name in library_functions()]
    return breakpoints + [gdb.Breakpoint("*%#x" % address) for address in scheduler_line_addresses()]


def waitall_caller():
    """The frame that called thread_waitall, when gdb stopped inside it."""
    frame = gdb.newest_frame()
    while frame is not None:
        function = frame.function()
        if function is not None and function.name == "thread_waitall":
            return frame.older()
        frame = frame.older()
    return None


class Sweep(gdb.Command):
    def __init__(self):
        super().__init__("sweep", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        try:
            self.walk()
        except Exception as error:  # reported with the failures, not hidden by the muting
            failures.append("the sweep stopped %s: %s" % (where(), error))

    def walk(self):
        # LeakSanitizer cannot work under a debugger, and says so at exit.
        asan = os.environ.get("ASAN_OPTIONS")
        if asan is not None:
            gdb.execute("set environment ASAN_OPTIONS=%s:detect_leaks=0" % asan)
        gdb.execute("set pagination off")
        run_all()  # before the program runs: the library is not even loaded
        gdb.Breakpoint("main", temporary=True)
        gdb.execute("run-quiet", to_string=True)
        breakpoints = set_breakpoints()
        stops = 0
        while has_process():
            stops += 1
            run_all()
            caller = waitall_caller()
            if caller is not None:
                # Stop again once thread_waitall has returned.
                gdb.Breakpoint("*%#x" % caller.pc(), temporary=True)
            for breakpoint in breakpoints:
                if breakpoint.enabled and breakpoint.hit_count >= HITS:
                    breakpoint.enabled = False
            gdb.execute("continue", to_string=True)
        run_all()  # after the program has ended
        if stops < 2:
            failures.append("the program stopped only %d time(s): the breakpoints were not set" % stops)


Sweep()
FailureReport("sweep-report", "every command ran cleanly at every stop")
