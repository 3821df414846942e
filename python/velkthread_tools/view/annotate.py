"""annotate: the program's standard output, line by line, with beside each
line which context printed it and what happened, then what is left at the
end.

The output is bytes, and the log tells which of them are the library's:
each event's pieces stand where pieces.py finds them, so a line the
program printed itself, even one that reads "THREAD_YIELD", is told from
the library's. The program's text before an event is that of the context
that ran last other than the scheduler, which prints nothing but pieces.
"""

import re

from .. import deviations as deviations_module
from ..errors import ToolError
from ..model import MAIN, SCHEDULER, stuck_report
from ..names import printable, printable_bytes
from ..pieces import Placer, piece_bytes, start_of_kept

NAME = "annotate"
HELP = "the program's output, each line explained, and what is left at the end"
DESCRIPTION = """\
Prints the program's standard output line by line, with beside each line
which context printed it and what the library did there (which thread it
created, which lock was taken, handed on or waited for, which thread the
scheduler ran), then what is left at the end: who holds which lock, who
waits for what, and any deadlock. Reads a saved run with --log LOG --output
OUT, or runs -- PROGRAM [ARG...] itself. It says first which schedule the
run followed, and names each place where that schedule left first-in
first-out order, at its line and in a list after the lines."""

# The widest line whose explanation is lined up with the others'.
NOTE_COLUMN_LIMIT = 44


def add_arguments(parser):
    parser.add_argument("--output", metavar="OUT", help="the program's saved standard output (with --log)")


def needs_output():
    return True


def run(session):
    """Writes the annotation of the program's output (bytes, or a mapped
    file) from the session's replay of its log."""
    replay, output, write = session.replay, session.output, session.write
    column = _note_column(output)
    pending = []

    def emit(data, notes, first, printed, last):
        pending.append(_formatted(data, notes, column))
        if len(pending) >= 256:
            write("".join(pending))
            pending.clear()

    annotation = Annotation(replay, output, emit)
    schedule = replay.log.schedule
    write(f"Schedule: {deviations_module.schedule_words(schedule)}\n")
    if annotation.note is not None:
        write(annotation.note + "\n")
    deviations = deviations_module.Deviations(replay)
    for record, event in replay.records(slices=False):
        if event is not None:
            annotation.add(event)
            deviations.add(event)
    annotation.finish()
    write("".join(pending))
    summary = deviations_module.summary(schedule, deviations.found)
    if summary is not None:
        write(f"\n{summary[0].upper()}{summary[1:]}\n")
        for deviation in deviations.found:
            write(f"  {printable(deviations_module.choice_words(deviation))}\n")
    write("\nAt the end:\n")
    for line in stuck_report(replay.model) + session.facts():
        write(f"  {printable(line)}\n")


class Annotation:
    """The program's output matched with the events of its log, line by
    line, as the events come (add each, then finish): each line goes to
    emit(data, notes, first, printed, last), data its bytes (without the
    line end; None for the words of events after the output's last line),
    notes what happened there (text made safe for a terminal, in order),
    first and last the events (their index, from 1) whose bytes or words
    the line holds, printed the event its first byte belongs to (None for
    no byte), the program's text counting for the event its bytes
    come before (0 before any event).

    note: None, or a sentence to put before the lines when the log kept
    only its newest events."""

    def __init__(self, replay, output, emit):
        self.replay = replay
        self.lines = _Lines(output, emit)
        self.note = None
        start = 0
        log = replay.log
        if not log.complete:
            start = start_of_kept(output, _pieces(log), log.closed)
            self.note = (f"(the log kept only its newest events: the {log.dropped} before them were "
                         "overwritten, so the output before them is not explained)")
        self.placer = Placer(output, start)
        # Who printed the program's text that comes next: the main thread
        # until the first event, when the log has kept it.
        self.printer = replay.model.context(MAIN) if log.complete else None

    def add(self, event):
        """The next event, just applied to the replay's model."""
        replay, lines, placer = self.replay, self.lines, self.placer
        if event.index == 1:
            lines.feed(placer.flushed, None, None)  # the output of the events a log lost, unexplained
        explanation = replay.explain(event)
        piece = piece_bytes(event.trace)
        expected = max(placer.flushed + event.unflushed, lines.cursor)
        at = placer.place(piece, event.unflushed, lines.cursor)
        lines.step = event.index
        if at is None:
            if lines.cursor < len(lines.output):
                raise ToolError(f"the output does not match the log: the event '{printable(event.kind)}' printed "
                                f"{printable(repr(event.trace))}, which the output does not have from byte "
                                f"{expected} on")
            lines.unprinted(explanation)  # the run ended before its pieces were written
        else:
            printed = lines.printed_by(replay.model, self.printer)
            lines.feed(min(at, len(lines.output)), printed, printed)
            if piece:
                lines.feed(at + len(piece), explanation, lambda line: replay.following(event, line))
            else:
                lines.note(explanation)
        running = replay.model.running
        if running is not None and running.number != SCHEDULER:
            self.printer = running

    def finish(self):
        """The rest of the output, after the last event."""
        lines = self.lines
        printed = lines.printed_by(self.replay.model, self.printer)
        lines.feed(len(lines.output), printed, printed)
        lines.finish()


def _pieces(log):
    """(pieces, unflushed) of every event of a log, in order."""
    for record in log.records(slices=False):
        if record.ph == "i":
            args = record.args
            yield piece_bytes(args.get("trace", "")), args.get("unflushed", 0)


def _note_column(output):
    """Where the explanations start: after the widest line, up to a limit."""
    widest = 0
    start = 0
    while start < len(output) and widest < NOTE_COLUMN_LIMIT:
        end = output.find(b"\n", start)
        end = len(output) if end < 0 else end
        if end - start > widest:
            widest = max(widest, min(len(printable_bytes(output[start:end])), NOTE_COLUMN_LIMIT))
        start = end + 1
    return widest + 3


def _formatted(data, notes, column):
    """An annotated line as annotate prints it: the text, and the notes
    from the column on (or two spaces after a longer text)."""
    text = shown_text(data) if data is not None else ""
    if not notes:
        return text + "\n"
    note = notes[0] if len(notes) == 1 else "; ".join(notes)
    width = len(text)
    return f"{text}{' ' * (column - width if width < column - 1 else 2)}{note}\n"


def shown_text(data):
    """Bytes of the output as a line shows them: ASCII as it is, anything
    else made safe for a terminal (names.printable_bytes)."""
    if _NOT_PLAIN.search(data) is None:
        return data.decode("ascii")
    return printable_bytes(data)


class _Lines:
    """The annotated lines as the output is read: the bytes of the line
    being read so far belong to the program or to events, each adding its
    words to the line's note (kept made safe for a terminal). step: the
    event the bytes and words being added belong to."""

    def __init__(self, output, emit):
        self.output = output
        self.emit = emit
        self.cursor = 0  # the first byte not yet read
        self.line_start = 0
        self.parts = []
        self.step = 0
        self.line_first = None  # the step of the line's first byte or word
        self.line_printed = None  # the step of the line's first byte

    def note(self, text):
        if text:
            text = printable(text)
            if not self.parts or self.parts[-1] != text:
                self.parts.append(text)
            if self.line_first is None:
                self.line_first = self.step

    @staticmethod
    def printed_by(model, context):
        return f"printed by {model.short_name(context)}" if context is not None else "printed by the program"

    def feed(self, end, first, later):
        """The bytes from the cursor up to end belong to one context's text
        or one event's pieces: first says what they mean on the first line
        they reach, later on each later one (the same words, or a function
        of the line's number from 1, or None)."""
        start = self.cursor
        if end <= start:
            return
        self.cursor = end
        if self.line_first is None:
            self.line_first = self.step
        if self.line_printed is None:
            self.line_printed = self.step
        output, emit, step = self.output, self.emit, self.step
        newline = output.find(b"\n", start, end)
        if newline < 0:  # the line goes on
            self.note(first)
            return
        if newline > start:
            self.note(first)
        emit(output[self.line_start:newline], self.parts, self.line_first, self.line_printed, step)
        number = 1
        at = newline + 1
        if later is not None and not callable(later):
            shown = [printable(later)]
        while at < end:
            newline = output.find(b"\n", at, end)
            if newline < 0:
                break
            if newline > at:
                if callable(later):
                    note = later(number)
                    emit(output[at:newline], [printable(note)] if note else [], step, step, step)
                else:
                    emit(output[at:newline], shown if later else [], step, step, step)
            else:
                emit(b"", [], step, step, step)
            number += 1
            at = newline + 1
        self.line_start = at
        self.parts = []
        self.line_first = self.line_printed = step if at < end else None
        if at < end:
            self.note(later(number) if callable(later) else later)

    def unprinted(self, explanation):
        """An event whose pieces the output does not have: the run ended
        before they were written."""
        if explanation:
            self.note(explanation + " (its trace is not in the output: the run ended first)")

    def finish(self):
        """The last line, if the output does not end with a line end, and
        the words of the events after the last byte."""
        if self.line_start < len(self.output):
            self.emit(self.output[self.line_start:], self.parts, self.line_first, self.line_printed, self.step)
        else:
            for part in self.parts:
                self.emit(None, [part], self.line_first, None, self.step)
        self.parts = []


# A byte not shown as it is: anything but printable ASCII.
_NOT_PLAIN = re.compile(rb"[^\x20-\x7e]")
