"""Runs every command of the velkthread extension over the library's records
damaged at random: deadlock is stopped once thread_waitall has returned,
then, DAMAGES times over, one to three of its fields (of the context
records, the locks, the queues, the saved registers, the library's
variables) are set to values that point nowhere, somewhere else or at
another record, every command runs, and the fields are set back. The
damages are drawn from a fixed seed, so every run damages the same way.

A command may show what it could not read or refuse as command_checks.py
says, and print may fail as gdb does on a pointer into nowhere. gdb runs this file
with -x after sourcing the extension and session.py, on the program --args
gives; it prints one line: that every command ran cleanly, or each failure.
"""

import random

import gdb
from command_checks import COMMANDS, FailureReport, check, failures

DAMAGES = 150
SEED = 19

INFOS = [
    "velkthread::scheduler_info",
    "(*velkthread::scheduler_info.next)",
    "(*velkthread::scheduler_info.next->next)",
    "(*velkthread::scheduler_info.next->next->next)",
]
INFO_FIELDS = ["context", "entry", "arg", "waits_for", "next", "number", "locks_held", "state"]
OTHER_FIELDS = [
    "A.waiting",
    "A.owner",
    "A.locked",
    "B.waiting->head",
    "B.waiting->head->data",
    "B.waiting->head->next",
    "ready",
    "running",
    "master",
    "((ucontext_t *) A.owner)->uc_stack.ss_sp",
    "((ucontext_t *) A.owner)->uc_mcontext.gregs[15]",
    "((ucontext_t *) A.owner)->uc_mcontext.gregs[10]",
    "((ucontext_t *) B.owner)->uc_mcontext.gregs[16]",
]
VALUES = [
    "0",
    "1",
    "0x10",
    "-1",
    "0x7fffffffffff",
    "0xffffffffffff0000",
    "(long) &A",
    "(long) &velkthread::scheduler_info",
    "(long) velkthread::scheduler_info.next",
    "(long) master",
    "(long) &bigbrother",
    "(long) B.waiting",
]
# Besides the commands every sweep runs.
OWN_COMMANDS = ["velkthread backtrace A.owner", "print A", "print B", "print *ready"]


def damage(field, value):
    """Sets field to value; what it held before, or None if gdb cannot reach
    it (an earlier damage sent the path elsewhere)."""
    try:
        old = gdb.parse_and_eval(field)
        before = int(old.cast(gdb.lookup_type("long")))
        gdb.execute("set var %s = (%s) (%s)" % (field, old.type, value), to_string=True)
    except gdb.error:
        return None
    return before


def run_commands(damages):
    for command in COMMANDS + OWN_COMMANDS:
        # print may fail as gdb fails on any pointer into nowhere; the
        # extension's commands only with its own words.
        check(command, damages, gdb_may_refuse=command.startswith("print "))


class Damage(gdb.Command):
    def __init__(self):
        super().__init__("damage", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        gdb.execute("set pagination off")
        gdb.execute("tbreak main", to_string=True)
        gdb.execute("run-quiet", to_string=True)
        gdb.execute("stop-at main Deadlock detected", to_string=True)
        gdb.execute("continue", to_string=True)
        draw = random.Random(SEED)
        damaged = set()  # the fields of INFO_FIELDS and OTHER_FIELDS set at least once
        for _ in range(DAMAGES):
            fields = []  # (the field, its entry in INFO_FIELDS or OTHER_FIELDS)
            for _ in range(draw.randint(1, 3)):
                if draw.random() < 0.5:
                    name = draw.choice(INFO_FIELDS)
                    fields.append(("%s.%s" % (draw.choice(INFOS), name), name))
                else:
                    name = draw.choice(OTHER_FIELDS)
                    fields.append((name, name))
            damages = [(field, draw.choice(VALUES)) for field, _ in fields]
            before = [(field, damage(field, value)) for field, value in damages]
            damaged.update(name for (_, name), (_, value) in zip(fields, before) if value is not None)
            run_commands(damages)
            for field, value in reversed(before):
                if value is not None:
                    damage(field, str(value))
        # A field gdb could never set (renamed in the library, say) would
        # leave the commands running on memory it was meant to damage.
        never = [name for name in INFO_FIELDS + OTHER_FIELDS if name not in damaged]
        if never:
            failures.append("never damaged, gdb could not set them: %s" % ", ".join(never))


Damage()
FailureReport("damage-report", "every command ran cleanly over %d damaged states" % DAMAGES)
