"""The velkthread extension of gdb ("help velkthread"): commands that show
the threads, locks and conditions of a program that uses libvelkthread, and
printers of lock_t, cond_t and queue_t.

gdb loads this file by itself when a program loads the library, installed
as libvelkthread.so.<version>-gdb.py, or by hand: "source
gdb/velkthread-gdb.py". The extension is the tools' Python package
(velkthread_tools, its gdb/ part, as libstdc++'s printers are theirs): this
file only finds it and registers it. The package is found from this file's
real path, never from the working directory or an entry of sys.path:
VELKTHREAD_PACKAGE is its folder relative to this file's (gdb/CMakeLists.txt
writes it into the copies of the build tree and the install). A package gdb
has already imported is used as it is.
"""

import os
import sys

import gdb

VELKTHREAD_PACKAGE = "../python"


def _velkthread_load(objfile):
    """Registers the extension, or says in one line why it cannot."""
    # This file's name as gdb ran it (__file__ is the outer script's while
    # gdb runs this one inside another, an auto-load during its "run").
    here = os.path.dirname(os.path.realpath(_velkthread_load.__code__.co_filename))
    folder = os.path.normpath(os.path.join(here, VELKTHREAD_PACKAGE))
    if not os.path.isfile(os.path.join(folder, "velkthread_tools", "gdb", "__init__.py")):
        gdb.write("velkthread: the extension's package velkthread_tools is not in %s\n" % folder, gdb.STDERR)
        return
    # The package is imported, with all it imports, from its folder, gdb's
    # own modules and Python's library alone: Python has made every entry
    # of sys.path absolute by now, so the working directory, which
    # PYTHONPATH may name, cannot be told from the others.
    library = os.path.dirname(os.__file__)
    others = [entry for entry in sys.path if entry and os.path.isabs(entry) and entry != folder]
    writes = sys.dont_write_bytecode
    sys.path[:] = [folder, gdb.PYTHONDIR, library, os.path.join(library, "lib-dynload")]
    sys.dont_write_bytecode = True  # nothing written beside the package
    try:
        import velkthread_tools.gdb

        velkthread_tools.gdb.register(objfile)
    except gdb.GdbError as refusal:  # a gdb the extension cannot work with
        gdb.write("%s\n" % refusal, gdb.STDERR)
    finally:
        sys.path[:] = [folder] + others
        sys.dont_write_bytecode = writes


_velkthread_load(gdb.current_objfile())
