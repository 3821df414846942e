"""One run of the program under a schedule, and what came of it: a
schedule in; an outcome, what it printed and the choices it made out.

The outcome is how the run ended, all that decides whether it failed:
  ending   ("status", N), ("signal", N), ("steps", N) when the library
           ended it at the step limit N, or ("time", SECONDS) when it was
           stopped at the time limit;
  waitall  the results of its thread_waitall calls, in order;
  error    the library's fatal error, if it ended the process: the pieces
           of the "error" event (misuse) or its message on standard error.
What it printed is kept apart, as two Texts: its own standard output (its
standard output without the library's trace pieces, which the log's events
carry) and its standard error. Runs that differ only there are variants of
one outcome. A Text holds a digest of the whole, to compare, and only its
first lines, to show: a run may print without end.
"""

import hashlib
import mmap
import os
import tempfile
from collections import namedtuple

from .. import events, races
from ..errors import ToolError
from ..log import Log
from ..names import printable
from ..pieces import Placer, piece_bytes
from ..view.run import ProgramRun
from . import data_races
from .schedules import PICK, SWITCH, Choices, as_file

Outcome = namedtuple("Outcome", "ending waitall error")

# A run to make: schedule, VELKTHREAD_SCHEDULE's value; steps, the step
# limit (None: none); explain, whether to say in words where it leaves
# first-in first-out order (deviations.py), which reads the log once more.
Request = namedtuple("Request", "schedule steps explain")

# What came of a run: outcome (Outcome); output and errors (Text); choices
# (Choices, or None when the run was stopped at the time limit, whose
# choices are not known); threads, how many threads it created;
# explanation, the sentences of explain (a tuple
# of (choice index, sentence)), else None; detector, whether its data
# races are checked (a data_races.Detector); races, the data_races.Race of
# each report of ThreadSanitizer's, which errors then leaves out.
Result = namedtuple("Result", "outcome output errors choices threads explanation detector races")

# The event kinds the explorer reads, beside every event's trace pieces.
PICK_EVENT, SWITCH_EVENT = "pick", "switch point"
WAITALL_RETURNS, ERROR, STEP_LIMIT, CREATE = "waitall returns", "error", "step limit", "create"

# What the tools understand of a log (events.py): checked against each
# log's vocabulary, so that an event of a kind renamed or added in the
# library is an error naming it, never an event passed over. (The explorer
# names no thread.)
_KINDS = events.kinds(lambda entry, arg: "")

# A Text's first lines, kept to show and to tell two runs apart by; a
# longer line is kept cut at this many bytes.
KEPT_LINES = 40
KEPT_LINE_BYTES = 1000


class Text:
    """What a run wrote on one stream, as far as it is kept: digest (of
    every byte), size (in bytes), lines (the first KEPT_LINES lines, each
    without its line end and cut at KEPT_LINE_BYTES), line_count (of the
    whole: a last line without a line end counts), ends (whether its last
    byte is a line end, or it is empty). Two Texts are equal when their
    digests and sizes are."""

    __slots__ = ("digest", "size", "lines", "line_count", "ends", "_hash", "_newlines", "_open")

    def __init__(self):
        self._hash = hashlib.blake2b(digest_size=16)
        self._newlines = 0
        self._open = False  # whether the last kept line has had its line end
        self.size = 0
        self.lines = []
        self.ends = True
        self.digest = None
        self.line_count = 0

    def add(self, data):
        """The next bytes (bytes, or a slice of a mapped file)."""
        if not data:
            return
        self._hash.update(data)
        self.size += len(data)
        self._newlines += data.count(b"\n")
        start = 0
        while start < len(data) and (len(self.lines) < KEPT_LINES or self._open):
            end = data.find(b"\n", start)
            stop = len(data) if end < 0 else end
            piece = bytes(data[start:min(stop, start + KEPT_LINE_BYTES)])
            if self._open:
                self.lines[-1] = (self.lines[-1] + piece)[:KEPT_LINE_BYTES]
            else:
                self.lines.append(piece)
            self._open = end < 0
            start = stop + 1
        self.ends = data[-1:] == b"\n"

    def done(self):
        """The Text, once every byte is added."""
        self.digest = self._hash.digest()
        self.lines = tuple(self.lines)
        self.line_count = self._newlines + (0 if self.ends else 1)
        self._hash = None
        return self

    def __getstate__(self):
        return (self.digest, self.size, self.lines, self.line_count, self.ends)

    def __setstate__(self, state):
        self.digest, self.size, self.lines, self.line_count, self.ends = state

    def __eq__(self, other):
        return isinstance(other, Text) and (self.digest, self.size) == (other.digest, other.size)

    def __hash__(self):
        return hash(self.digest)


def text_of(data):
    """A Text of bytes held whole."""
    text = Text()
    text.add(data)
    return text.done()


def run_once(command, request, time_limit, bound):
    """Runs command under request (a Request): its Result. A run that
    cannot be made or read is a ToolError, with what the program wrote on
    its standard error."""
    with tempfile.TemporaryDirectory(prefix="velkthread-schedule-") as folder:
        schedule = as_file(request.schedule, folder) if request.schedule is not None else None
        with ProgramRun(command, time_limit, bound, schedule, request.steps) as run:
            if run.stopped:
                detector = data_races.detector_of(run.log)
                errors, found = _errors(run.errors, detector)
                return Result(Outcome(("time", time_limit), (), None), Text().done(), errors, None, 0, None,
                              detector, found)
            if not os.path.exists(run.log) or os.path.getsize(run.log) == 0:
                raise ToolError(run.why_no_log() + _their_errors(run))
            name = f"the log of the run under VELKTHREAD_SCHEDULE={printable(request.schedule or '')}"
            with Log(run.log, name) as log:
                result = _read(log, run, request.steps)
            if request.explain:
                from .. import deviations  # the viewer's model, needed only here
                said = deviations.in_log(run.log)
                result = result._replace(explanation=tuple((d.choice, d.sentence) for d in said))
            return result


def _their_errors(run):
    """What a run that wrote no log said on its standard error, to show
    with the reason."""
    said = run.program_errors()
    return f"\nIt wrote on its standard error:\n{said.rstrip()}" if said else ""


def _read(log, run, steps):
    check = events.Checked(log, _KINDS).check
    if not log.complete:
        raise ToolError(f"{log.name} lost its oldest events to its bound ({log.limit} bytes): give a larger "
                        "--bound")
    choices = Choices()
    waitall, error, pieces, threads, stopped = [], None, [], 0, False
    for record in log.records(slices=False):
        if record.ph != "i":
            continue
        check(record)
        args = record.args
        trace = args.get("trace", "")
        pieces.append((piece_bytes(trace), args.get("unflushed", 0)))
        name = record.name
        if name == PICK_EVENT:
            if args["ready"] > 1:
                choices.add(PICK, args["ready"], args["position"])
        elif name == SWITCH_EVENT:
            choices.add(SWITCH, 2, args["position"])
        elif name == CREATE:
            threads += 1
        elif name == WAITALL_RETURNS:
            waitall.append(args["result"])
        elif name == ERROR:
            error = (args.get("stderr") or trace).rstrip("\n")
        elif name == STEP_LIMIT:
            stopped = True
    if stopped:
        outcome = Outcome(("steps", steps), tuple(waitall), None)
    else:
        ending = ("status", run.status) if run.status >= 0 else ("signal", -run.status)
        outcome = Outcome(ending, tuple(waitall), error)
    detector = data_races.detector(log)
    errors, found = _errors(run.errors, detector)
    return Result(outcome, own_output(run.output, pieces), errors, choices, threads, None, detector, found)


# How much of a mapped file is handed to a Text at once.
CHUNK = 1 << 20


class _Mapped:
    """A file's bytes, mapped rather than read, so that a large one costs
    no memory of its own (b"" for an empty file)."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.data = b""
        if os.fstat(self.file.fileno()).st_size:
            self.data = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)

    def __enter__(self):
        return self.data

    def __exit__(self, *exception):
        if isinstance(self.data, mmap.mmap):
            self.data.close()
        self.file.close()


def _add(text, data, begin, end):
    for at in range(begin, end, CHUNK):
        text.add(data[at:min(at + CHUNK, end)])


def _errors(path, detector):
    """A run's standard error (the file at path) as a Text, and its Races:
    where its races are checked, ThreadSanitizer's reports, taken out of
    the Text; else none, and the Text whole."""
    text = Text()
    with _Mapped(path) as data:
        spans = races.report_spans(data) if detector.checked else []
        cursor = 0
        for begin, end in spans:
            _add(text, data, cursor, begin)
            cursor = end
        _add(text, data, cursor, len(data))
        reports = b"".join(data[begin:end] for begin, end in spans)
    return text.done(), data_races.found_in(reports.decode("utf-8", errors="replace"))


def own_output(path, pieces):
    """The Text of the program's own bytes of its standard output (the file
    at path): what it printed without the trace pieces, given as (bytes,
    unflushed) for every event in order, each taken where pieces.py places
    it. Pieces that the output does not have (a run that ended before they
    were written) end the search."""
    text = Text()
    with _Mapped(path) as printed:
        placer = Placer(printed)
        cursor = 0
        for piece, unflushed in pieces:
            if not piece:
                continue
            at = placer.place(piece, unflushed, cursor)
            if at is None:
                break
            _add(text, printed, cursor, at)
            cursor = placer.flushed
        _add(text, printed, cursor, len(printed))
    return text.done()
