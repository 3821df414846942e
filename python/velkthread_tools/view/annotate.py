"""annotate: the program's standard output, line by line, with beside each
line which context printed it and what happened, then what is left at the
end.

The output is bytes, and the log tells which of them are the library's:
each event's "trace" holds the pieces its call printed, and "unflushed" how
many bytes of the program's own text were waiting in stdout when it was
logged. The library flushes after every piece and programs never do, so the
stream is the program's text and the pieces, interleaved in the order of
the events. Between the pieces of two events the program's text can only be
that of the context on the processor; while the scheduler has it (from the
event with which a context leaves the processor to the one with which the
scheduler switches to the next) nothing but pieces is printed. So the
pieces of one turn of the scheduler are looked for together, as one run of
bytes: that is how a line the program printed itself, even one that reads
"THREAD_YIELD", is told from the library's. Elsewhere an event's pieces are
the first that match where its unflushed text ends.
"""

import re

from ..errors import ToolError
from ..model import MAIN, SCHEDULER, stuck_report
from ..names import printable, printable_bytes

NAME = "annotate"
HELP = "the program's output, each line explained, and what is left at the end"
DESCRIPTION = """\
Prints the program's standard output line by line, with beside each line
which context printed it and what the library did there (which thread it
created, which lock was taken, handed on or waited for, which thread the
scheduler ran), then what is left at the end: who holds which lock, who
waits for what, and any deadlock. Reads a saved run with --log LOG --output
OUT, or runs -- PROGRAM [ARG...] itself."""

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
    if annotation.note is not None:
        write(annotation.note + "\n")
    for record, event in replay.records(slices=False):
        if event is not None:
            annotation.add(event)
    annotation.finish()
    write("".join(pending))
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
        self.flushed = 0  # where the pieces printed so far end
        self.first = True
        self.accounted = None
        self.note = None
        if not replay.log.complete:
            self.accounted = _bytes_accounted(replay.log)
            self.note = (f"(the log kept only its newest events: the {replay.log.dropped} before them were "
                         "overwritten, so the output before them is not explained)")
        # Who prints the program's text: the context on the processor (the
        # main thread until the first event, when the log has kept it).
        self.running = replay.model.context(MAIN) if replay.log.complete else None
        self.turn = []  # the events of one turn of the scheduler
        self.printer = self.running  # who ran before it

    def add(self, event):
        """The next event, just applied to the replay's model."""
        replay = self.replay
        if not self.turn:
            self.printer = self.running
        self.turn.append((event, replay.explain(event)))
        self.running = running = replay.model.running
        if running is None or running.number != SCHEDULER:
            self._place()

    def finish(self):
        """The rest of the output, after the last event."""
        if self.turn:
            self._place()
        lines = self.lines
        printed = lines.printed_by(self.replay.model, self.running)
        lines.feed(len(lines.output), printed, printed)
        lines.finish()

    def _place(self):
        self.flushed = _place(self.turn, self.printer, self.flushed, self.lines, self.replay,
                              self.accounted if self.first else None)
        self.turn, self.first = [], False


def _place(turn, printer, flushed, lines, replay, accounted):
    """Finds the pieces of events that follow one another with no text of
    the program's between them (one event, or one turn of the scheduler) in
    the output, from flushed on, and adds them and the words of the events
    to the lines; printer printed the program's text before them. Returns
    where they end. accounted: None, or when the output before them belongs
    to events the log no longer has, the bytes the log accounts for
    (_bytes_accounted): they are looked for where those begin, counted from
    the end."""
    output = lines.output
    pieces = [event.trace.encode("utf-8", errors="surrogatepass") for event, _ in turn]
    together = b"".join(pieces)
    # The text the program left waiting before the first piece.
    waiting = max((event.unflushed for (event, _), piece in zip(turn, pieces) if not piece), default=0)
    at = max(flushed + waiting, lines.cursor)
    if together and output[at:at + len(together)] != together:
        if accounted is not None:
            found = output.rfind(together, 0, len(output) - accounted + len(together))
        else:
            found = output.find(together, at)
        if found < 0 and lines.cursor < len(output):
            event = turn[0][0]
            raise ToolError(f"the output does not match the log: the event '{printable(event.kind)}' printed "
                            f"{printable(repr(together.decode('utf-8', errors='replace')))}, which the output does "
                            f"not have from byte {at} on")
        at = found
    if at < 0:  # the run ended before these pieces were written
        for event, explanation in turn:
            lines.step = event.index
            lines.unprinted(explanation)
        return flushed
    if accounted is not None:
        lines.step = 0
        lines.feed(at, None, None)
    printed = lines.printed_by(replay.model, printer)
    lines.step = turn[0][0].index
    lines.feed(min(at, len(output)), printed, printed)
    for (event, explanation), piece in zip(turn, pieces):
        lines.step = event.index
        if piece:
            lines.feed(lines.cursor + len(piece), explanation,
                       lambda line, event=event: replay.following(event, line))
        else:
            lines.note(explanation)
    return at + len(together) if together else flushed


def _bytes_accounted(log):
    """How many bytes of the output the events of a log account for at
    least: every piece, the text left waiting before each flush as far as
    an event saw it, and what was left unflushed at exit."""
    total = waiting = 0
    for record in log.records(slices=False):
        if record.ph == "i" and record.args:
            if record.args.get("trace"):
                total += len(record.args["trace"].encode("utf-8", errors="surrogatepass")) + waiting
                waiting = 0
            else:
                waiting = max(waiting, record.args.get("unflushed", 0))
    return total + (waiting if log.closed else 0)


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
