"""What the commands print: the scheduler, the contexts, the locks and the
conditions as lists, and why the program is stuck. A context in a list is
named by its number, its name and its record's address ("[2]
threadLockAB(0) @ 0x..."), which the user can give back to gdb; what it is
doing, and why the program is stuck, are the model's sentences (model.py),
the same as the viewer's, with what only gdb sees added: the context whose
code is executing, a ucontext_t that cannot be read, a state the debug
information does not name."""

import gdb

from .. import model
from ..names import printable
from .places import COND_TAG, LOCK_TAG


def print_lines(library, lines):
    """A command's lines, then every part of the state that could not be
    read and that they do not already say. The names in them come from the
    program's symbols and debug information, which anyone can write: a
    control character in one is shown as an escape, never sent to the
    terminal."""
    lines = lines + ["velkthread: " + damage for damage in library.damage if not any(damage in line for line in lines)]
    gdb.write("".join(printable(line) + "\n" for line in lines))


def field(label, text, width):
    return "%-*s %s" % (width, label + ":", text)


def listed(library, label, addresses, damage, width):
    """A labelled list of contexts, one per line, oldest first, then what
    broke off the reading of it."""
    texts = [library.name(address) for address in addresses]
    if damage is not None:
        texts.append("velkthread: " + damage)
    if not texts:
        return [field(label, "none", width)]
    return [field(label, texts[0], width)] + [" " * (width + 1) + text for text in texts[1:]]


def doing(library, record):
    """What a context is doing, in a few words: the model's, or what gdb
    alone can tell."""
    state = record.state
    executing = library.executing() is record
    if executing and state == "unstarted":
        text = "starting"
    else:
        if state is None:
            text = "in state %d, which the library's debug information does not name" % record.state_value
        else:
            text = model.doing(library.model(), library.modelled(record))
        if executing and state != "running":
            # A context giving up the processor has recorded where it goes
            # but executes until its switch is made.
            text += ", still executing"
    if record.unreadable is not None:
        text += "; " + record.unreadable
    return text


def scheduler_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    width = len("unfinished threads:")
    lines = [field("scheduler", "started" if library.scheduler_started() else "not started", width)]
    running = "none (between contexts)" if library.running == 0 else library.name(library.running)
    lines.append(field("running", running, width))
    executing = library.executing()
    if executing is not None and executing.address != library.running:
        lines.append(field("executing", executing.title(), width))
    lines += listed(library, "ready queue", *library.ready_queue(), width=width)
    lines.append(field("unfinished threads", str(library.thread_ctr), width))
    return lines


def freed_between(before, after):
    """The line for the numbers between two contexts of the list: threads
    whose records the scheduler has freed (numbers are never reused)."""
    if after == before + 2:
        return "  [%d] finished; its record is freed" % (before + 1)
    return "  [%d]-[%d] finished; their records are freed" % (before + 1, after - 1)


def contexts_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = ["contexts (in creation order):"]
    previous = None
    for record in library.contexts().values():
        if previous is not None and record.number > previous + 1:
            lines.append(freed_between(previous, record.number))
        lines.append("  %s: %s" % (record.title(finished=False), doing(library, record)))
        previous = record.number
    made = library.contexts_made()
    if previous is not None and made > previous + 1 and not library.list_damaged:
        lines.append(freed_between(previous, made))
    if library.is_freed_running(library.running):
        lines.append("  -   %s" % library.name(library.running))
    return lines + ["velkthread: " + damage for damage in library.damage]


def sync_reports(library, tag):
    syncs = library.syncs(tag)
    if not syncs:
        return ["no lock_t variables" if tag == LOCK_TAG else "no cond_t variables"]
    lines = []
    for sync in syncs:
        lines.append(sync.heading())
        if not sync.set_up and sync.damage is not None:
            lines.append("  velkthread: " + sync.damage)
        elif not sync.set_up:
            lines.append(
                "  not set up: %s has not run" % ("thread_lock_init" if tag == LOCK_TAG else "thread_cond_init")
            )
        elif tag == LOCK_TAG:
            holder = "none (free)" if sync.holder is None else library.name(sync.holder)
            lines.append(field("  holder", holder, 10))
            lines += listed(library, "  waiting", sync.waiters, sync.damage, 10)
        else:
            lines += listed(library, "  sleeping", sync.waiters, sync.damage, 11)
    return lines


def whole_report(library):
    lines = scheduler_report(library)
    if library.not_initialised() is None:
        lines += [""] + contexts_report(library)
    return lines + [""] + sync_reports(library, LOCK_TAG) + [""] + sync_reports(library, COND_TAG)


def unset_note(library):
    """What the lists of locks and conditions open with while the library
    is not set up."""
    waiting = library.not_initialised()
    return [waiting] if waiting is not None else []


def stuck_report(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting + ": no thread exists yet"]
    return model.stuck_report(library.model())
