"""One run of the program under a schedule, and what came of it: a
schedule in; an outcome, what it printed and the choices it made out.

The outcome is how the run ended, all that decides whether it failed:
  ending   ("status", N), ("signal", N), ("steps", N) when the library
           ended it at the step limit N, or ("time", SECONDS) when it was
           stopped at the time limit;
  waitall  the results of its thread_waitall calls, in order;
  error    the library's fatal error, if it ended the process: the pieces
           the misused call printed, or its message on standard error.
Everything is read from the run's record (run_record.py), which the
library hands over: the event log is written only for a run whose
deviations are to be said in words.
What it printed is kept apart, as two Texts: its own standard output (its
standard output without the library's trace, whose place the run's record
gives) and its standard error. Runs that differ only there are variants of
one outcome. A Text holds a digest of the whole, to compare, and only its
first lines, to show: a run may print without end.
"""

import hashlib
import mmap
import os
import tempfile
from collections import namedtuple

from .. import races, run_record
from ..errors import ToolError
from ..names import printable
from ..view.run import ProgramRun
from . import data_races
from .schedules import Choices, as_file

Outcome = namedtuple("Outcome", "ending waitall error")

# A run to make: schedule, VELKTHREAD_SCHEDULE's value; steps, the step
# limit (None: none); explain, whether to say in words where it leaves
# first-in first-out order (deviations.py), which reads its event log;
# fresh, whether it must be a process of its own from exec on (as a run
# that checks the program runs the same way twice is), not forked.
Request = namedtuple("Request", "schedule steps explain fresh")

# What came of a run: outcome (Outcome); output and errors (Text); choices
# (Choices, or None when the run was stopped at the time limit, whose
# choices are not known); threads, how many threads it created;
# explanation, the sentences of explain (a tuple
# of (choice index, sentence)), else None; detector, whether its data
# races are checked (a data_races.Detector); races, the data_races.Race of
# each report of ThreadSanitizer's, which errors then leaves out.
Result = namedtuple("Result", "outcome output errors choices threads explanation detector races")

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
    """Runs command under request (a Request), a process of its own from
    exec on, with its record (and with its event log, when the Request
    asks for words): its Result. A run that cannot be made or read is a
    ToolError, with what the program wrote on its standard error."""
    with tempfile.TemporaryDirectory(prefix="velkthread-schedule-") as folder:
        schedule = as_file(request.schedule, folder) if request.schedule is not None else None
        with ProgramRun(command, time_limit, bound, schedule, request.steps, log=request.explain,
                        record=True) as run:
            if run.stopped:
                return stopped(time_limit, run.errors, _record_bytes(run.record))
            if not os.path.exists(run.record) or os.path.getsize(run.record) == 0:
                raise ToolError(run.why_no_log("record of its run for the explorer") + _their_errors(run))
            result = result_of(_bytes(run.record), named(request.schedule), run.output, run.errors, run.status,
                               request.steps)
            if request.explain:
                from .. import deviations  # the viewer's model, needed only here
                name = f"the log of the run under VELKTHREAD_SCHEDULE={printable(request.schedule or '')}"
                said = deviations.in_log(run.log, name=name)
                result = result._replace(explanation=tuple((d.choice, d.sentence) for d in said))
            return result


def named(schedule):
    """How a message names the record of a run under schedule."""
    return f"the record of the run under VELKTHREAD_SCHEDULE={printable(schedule or '')}"


def stopped(time_limit, errors, record):
    """The Result of a run stopped at the time limit: what it would have
    printed and chosen is not known; errors: its standard error's file;
    record: its record's bytes so far (b"" for none), which say whether
    its races are checked."""
    detector = data_races.detector_of_record(record)
    errors, found = _errors(errors, detector)
    return Result(Outcome(("time", time_limit), (), None), Text().done(), errors, None, 0, None, detector, found)


def result_of(record, name, output, errors, status, steps):
    """The Result of a run that ended: record, its record's bytes (name, as
    a message calls it); output and errors, the files of its standard
    output and error; status, its exit status, or minus the signal that
    ended it; steps, its step limit."""
    read = run_record.read(record, name)
    choices = Choices.of(read.choice_kinds, read.choice_widths, read.choice_positions)
    waitall = tuple(read.waitall)
    if read.step_limit_reached:
        outcome = Outcome(("steps", steps), waitall, None)
    else:
        ending = ("status", status) if status >= 0 else ("signal", -status)
        error = read.error.decode("utf-8", errors="replace").rstrip("\n") if read.error else None
        outcome = Outcome(ending, waitall, error)
    detector = data_races.detector_from(read.program, read.library)
    errors, found = _errors(errors, detector)
    return Result(outcome, own_output(output, read.trace), errors, choices, read.threads, None, detector, found)


def _their_errors(run):
    """What a run that wrote no record said on its standard error, to show
    with the reason."""
    said = run.program_errors()
    return f"\nIt wrote on its standard error:\n{said.rstrip()}" if said else ""


def _bytes(path):
    with open(path, "rb") as file:
        return file.read()


def _record_bytes(path):
    """A record's bytes, b"" when there is none (a run stopped before it
    made one)."""
    try:
        return _bytes(path)
    except OSError:
        return b""


# How much of a mapped file is handed to a Text at once.
CHUNK = 1 << 20


# A file this large or larger is mapped, not read.
MAPPED = 1 << 20


class _Mapped:
    """A file's bytes: a large one mapped rather than read, so that it
    costs no memory of its own; a small one read, which costs less (one
    read, and one more that finds its end)."""

    def __init__(self, path):
        self.descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            size = os.fstat(self.descriptor).st_size
            if size >= MAPPED:
                self.data = mmap.mmap(self.descriptor, 0, access=mmap.ACCESS_READ)
            else:
                self.data = read_whole(self.descriptor, size)
        except BaseException:
            os.close(self.descriptor)
            raise

    def __enter__(self):
        return self.data

    def __exit__(self, *exception):
        if isinstance(self.data, mmap.mmap):
            self.data.close()
        os.close(self.descriptor)


def read_whole(descriptor, size):
    """The bytes of the file open on descriptor, from where it is, of
    about size bytes (it may have grown or shrunk since)."""
    chunks = []
    while True:
        chunk = os.read(descriptor, max(size + 1, 1 << 16))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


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


def own_output(path, trace):
    """The Text of the program's own bytes of its standard output (the file
    at path): what it printed without the library's trace, whose stretches
    trace gives as (offset, length) pairs in order (a record's; a stretch
    the file does not hold, of a run that ended before it was written, is
    left out)."""
    text = Text()
    with _Mapped(path) as printed:
        size = len(printed)
        cursor = 0
        for at in range(0, len(trace) - 1, 2):
            start = min(max(trace[at], cursor), size)
            _add(text, printed, cursor, start)
            cursor = min(start + trace[at + 1], size)
        _add(text, printed, cursor, size)
    return text.done()
