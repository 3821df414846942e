"""The outcome of one run: what the program itself did, as far as it can
tell, read from its standard output and error, how it ended and its event
log; and the choices of its schedule, which the log records.

An outcome is:
  output   the program's own standard output: what it printed, without
           the library's trace pieces (each event of the log carries the
           pieces its call printed, in the order they were printed);
  errors   its standard error, whole;
  waitall  the results of its thread_waitall calls, in order;
  error    the library's fatal error, if it ended the process: the pieces
           of the "error" event (misuse) or its message on standard error;
  ending   ("status", N), ("signal", N), or ("did not end", SECONDS) when
           the run was stopped at the time limit (the rest is then empty:
           what a run that never ends would print is not known).
Two runs with equal outcomes did the same thing for every purpose of the
program; they may differ in the trace, which shows the order that ran.
"""

import os
from collections import namedtuple

from .. import events
from ..errors import ToolError
from ..log import Log
from ..names import printable
from ..pieces import Placer, piece_bytes
from ..view.run import ProgramRun

Outcome = namedtuple("Outcome", "output errors waitall error ending")

# The event kinds the explorer reads, beside every event's trace pieces.
PICK, WAITALL_RETURNS, ERROR = "pick", "waitall returns", "error"

# What the tools understand of a log (events.py): checked against each
# log's vocabulary, so that an event of a kind renamed or added in the
# library is an error naming it, never an event passed over. (The explorer
# names no thread.)
_KINDS = events.kinds(lambda entry, arg: "")


def run_once(command, schedule, time_limit, bound):
    """Runs command under the schedule (VELKTHREAD_SCHEDULE's value):
    (its Outcome, its choices) where choices is a tuple of (ready,
    position), one for each pick at which more than one context was
    ready, or None for a run that did not end."""
    with ProgramRun(command, time_limit, bound, schedule) as run:
        if run.stopped:
            return Outcome(b"", b"", (), None, ("did not end", time_limit)), None
        if not os.path.exists(run.log) or os.path.getsize(run.log) == 0:
            raise ToolError(run.why_no_log())
        with open(run.output, "rb") as output, open(run.errors, "rb") as errors:
            printed, written = output.read(), errors.read()
        with Log(run.log, f"the log of the run under VELKTHREAD_SCHEDULE={printable(schedule)}") as log:
            return _read(log, printed, written, run.status)


def _read(log, printed, written, status):
    check = events.Checked(log, _KINDS).check
    if not log.complete:
        raise ToolError(f"{log.name} lost its oldest events to its bound ({log.limit} bytes): give a larger "
                        "--bound")
    choices, waitall, error, pieces = [], [], None, []
    for record in log.records(slices=False):
        if record.ph != "i":
            continue
        check(record)
        args = record.args
        trace = args.get("trace", "")
        pieces.append((piece_bytes(trace), args.get("unflushed", 0)))
        if record.name == PICK:
            if args["ready"] > 1:
                choices.append((args["ready"], args["position"]))
        elif record.name == WAITALL_RETURNS:
            waitall.append(args["result"])
        elif record.name == ERROR:
            error = (args.get("stderr") or trace).rstrip("\n")
    ending = ("status", status) if status >= 0 else ("signal", -status)
    return Outcome(own_output(printed, pieces), written, tuple(waitall), error, ending), tuple(choices)


def own_output(printed, pieces):
    """The program's own bytes of its standard output: printed without the
    trace pieces, given as (bytes, unflushed) for every event in order, each
    taken where pieces.py places it. Pieces that the output does not have
    (a run that ended before they were written) end the search."""
    own = []
    placer = Placer(printed)
    cursor = 0
    for piece, unflushed in pieces:
        if not piece:
            continue
        at = placer.place(piece, unflushed, cursor)
        if at is None:
            break
        own.append(printed[cursor:at])
        cursor = placer.flushed
    own.append(printed[cursor:])
    return b"".join(own)
