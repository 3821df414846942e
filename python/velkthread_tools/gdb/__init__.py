"""The gdb extension for programs that use libvelkthread: gdb's front end of
the model (model.py), as the viewer is the event log's.

Every velkthread thread runs on the process's one kernel thread, so gdb sees
a single thread: a parked velkthread thread is only a register set saved in
its ucontext_t record on the heap. This extension shows the library's state
in the terms of the library:

  velkthread              the scheduler, the contexts, the locks and the
                          conditions, at once
  velkthread scheduler    the running context, the ready queue, the number
                          of unfinished threads, whether the scheduler has
                          started
  velkthread contexts     every context, in creation order, and what it is
                          doing
  velkthread locks        every lock: free or held, the holder, the waiters
                          in order
  velkthread conditions   every condition: its sleepers in order
  velkthread backtrace [CONTEXT]
                          the stack of a parked context (all of them without
                          an argument), unwound from its saved registers
  velkthread stuck        why the threads that neither run nor are ready
                          wait, and whether anything can ever wake them

and prints lock_t, cond_t and queue_t values as lists of contexts.

A context is named by its number and what a person recognises: "[0] the
scheduler" (bigbrother), "[1] the main thread" (master), and a thread by its
entry function and its argument, as in "[2] threadLockAB(0)"; the numbers
are the library's own (creation order, never reused), and "@ 0x..." after a
name is the address of the context's record.

The library must be built with debug information (any build the project's
presets make will do, optimised or not, with or without the sanitizers, by
GCC or Clang): the records are read by member name, the names of the states
included. It works on a live process and on a core file alike: nothing is
written to the program, not even a register. Only x86-64 Linux with glibc
is supported (the saved registers are read from glibc's layout of
ucontext_t); it needs gdb 13 or later, built with Python 3.

  memory.py      reading records, queues and their damage
  debug_info.py  the library's objfile, variables, record layouts, states
  text.py        names gdb gives, also those that are not UTF-8
  places.py      the variables that hold locks and conditions, and the
                 names of what the program's variables hold
  state.py       the library's records at one stop
  fill.py        the model of the run made of them
  reports.py     the lists and sentences the commands print
  backtrace.py   parked contexts' frames, through an unwinder of their own
  commands.py    the commands; printers.py the pretty-printers

gdb/velkthread-gdb.py, the file gdb loads, finds this package and calls
register().
"""

import gdb

if not hasattr(gdb, "format_address"):
    raise gdb.GdbError("velkthread: the extension needs gdb 13 or later")

import gdb.printing  # noqa: E402
import gdb.unwinder  # noqa: E402

from . import debug_info, state  # noqa: E402
from .backtrace import UNWINDER  # noqa: E402
from .commands import make_commands  # noqa: E402
from .printers import printers  # noqa: E402

# Whatever moves the program or changes its memory or registers: the next
# command reads the library's state afresh. A new or dropped object file
# changes the debug information too.
_PROGRAM_CHANGES = ("cont", "stop", "exited", "memory_changed", "register_changed", "inferior_call",
                    "new_objfile", "clear_objfiles", "new_inferior", "inferior_deleted")
_DEBUG_INFORMATION_CHANGES = ("new_objfile", "clear_objfiles")

_registered = False


def register(objfile):
    """Sets the extension up in gdb: the commands and gdb's events once,
    and the printers and the unwinder for objfile (the library's, when gdb
    auto-loads the extension for it; None, sourced by hand: for gdb as a
    whole)."""
    global _registered
    debug_info.loaded_for(objfile)
    if not _registered:
        _registered = True
        for name in _PROGRAM_CHANGES:
            getattr(gdb.events, name).connect(state.forget_snapshot)
        for name in _DEBUG_INFORMATION_CHANGES:
            getattr(gdb.events, name).connect(debug_info.forget)
        make_commands()
    gdb.printing.register_pretty_printer(objfile, printers(), replace=True)
    gdb.unwinder.register_unwinder(objfile, UNWINDER, replace=True)
