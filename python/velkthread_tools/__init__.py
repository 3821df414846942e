"""The tools around libvelkthread, as one package.

The model of a run (model.py: contexts, locks, conditions, the ready queue,
the wait-for cycles and the sentences that explain them) is written once;
front ends fill it. The viewer (view/, the command velkthread-view) fills
it from an event log (log.py) with the program's names (symbols.py); the
gdb extension (gdb/, which gdb's velkthread-gdb.py loads) from the
program's memory, as libstdc++'s printers are a package that its -gdb.py
file registers. Both name a program's objects through objects.py, from the
layout of the variable that holds each, which the viewer reads from the
program's DWARF and gdb from its own types. The vocabulary every front end
is given (states, event kinds, sizes) is checked in vocabulary.py, and what
each event kind does to the model and how it is explained is events.py.
Python 3.11 standard library only, and pyelftools for the viewer's
reading of ELF files (view/elf.py, which imports it when it first reads
one); gdb/ uses only the module gdb gives its scripts.
"""
