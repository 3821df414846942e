"""The tools around libvelkthread, as one package.

The model of a run (model.py: contexts, locks, conditions, the ready queue,
the wait-for cycles and the sentences that explain them) is written once;
front ends fill it. The viewer (view/, the command velkthread-view) fills
it from an event log (log.py) with the program's names (symbols.py); the
gdb extension (gdb/, which gdb's velkthread-gdb.py loads) from the
program's memory, as libstdc++'s printers are a package that its -gdb.py
file registers. The vocabulary every front end is given (states, event
kinds, sizes) is checked in vocabulary.py, and what each event kind does to
the model and how it is explained is events.py. Python 3.11 standard
library only (gdb/ also uses the module gdb gives its scripts).
"""
