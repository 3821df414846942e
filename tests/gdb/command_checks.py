"""What the sweeps share, over many stops of a program (sweep.py) and over
records damaged at random (damage.py): running one of the extension's
commands and judging what it did, and the command that reports every
failure at the end. session.py puts this folder on sys.path.

A command may refuse with a message of the extension's own ("velkthread:
..."), which is how it says that there is nothing to show or that memory
does not hold what the library writes; any other error, a Python exception
or an "<error" from a pretty-printer is a failure.
"""

import gdb

# The extension's commands every sweep runs, with those of its own.
COMMANDS = [
    "velkthread",
    "velkthread scheduler",
    "velkthread contexts",
    "velkthread locks",
    "velkthread conditions",
    "velkthread backtrace",
    "velkthread stuck",
]

# Words in a command's output that mean something went wrong inside it.
BAD_OUTPUT = ("Python Exception", "Traceback", "Error occurred in Python", "<error")

failures = []


def check(command, where, gdb_may_refuse=False):
    """Runs command and keeps a failure, said with where, unless it ran
    cleanly or refused in the extension's words (or, with gdb_may_refuse,
    in gdb's own, as print fails on a pointer into nowhere)."""
    try:
        output = gdb.execute(command, to_string=True)
    except gdb.error as error:
        message = str(error)
        if not (message.startswith("velkthread: ") or gdb_may_refuse) or "Python" in message:
            failures.append("%s: %s: %s" % (where, command, message))
        return
    for bad in BAD_OUTPUT:
        if bad in output:
            failures.append("%s: %s: printed %r" % (where, command, output))
            return


class FailureReport(gdb.Command):
    """NAME: prints each failure kept, or that there was none (clean)."""

    def __init__(self, name, clean):
        super().__init__(name, gdb.COMMAND_USER)
        self.clean = clean

    def invoke(self, argument, from_tty):
        if failures:
            gdb.write("".join(failure + "\n" for failure in failures))
        else:
            gdb.write(self.clean + "\n")
