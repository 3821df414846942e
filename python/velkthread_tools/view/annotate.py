"""annotate: the program's standard output, line by line, with beside each
line which context printed it and what happened, then what is left at the
end.

The output is bytes, and the log counts bytes: each event's "trace" is the
pieces its call printed, and "unflushed" how many bytes of the program's
own text were waiting in stdout when it happened. The library flushes after
every piece and programs never do, so the stream is the program's text and
the pieces, interleaved exactly as the log says: an event's pieces start
"unflushed" bytes after the end of the pieces before them. That is how a
line the program printed itself is told from the library's, even when it
reads "THREAD_YIELD". (A program whose own text fills stdout's buffer
between two calls of the library has part of it written early; an event's
pieces are then looked for further on.)
"""

from ..errors import ToolError
from ..model import MAIN, stuck_report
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
    log = replay.log
    if not log.complete:
        base = len(output) - _bytes_accounted(log)
        if base < 0:
            raise ToolError("the output does not match the log: the log's events printed more than the "
                            f"{len(output)} bytes of the output")
        write(f"(the log kept only its newest events: the {log.dropped} before them were overwritten, so the "
              "output before them is not explained)\n")
    else:
        base = 0
    lines = _Lines(output, write, _note_column(output))
    lines.feed(base, lambda line: None)
    flushed = base  # where the pieces printed so far end
    # Who prints the program's text: the context on the processor (the main
    # thread until the first event, when the log has kept it).
    running = replay.model.context(MAIN) if log.complete else None
    for record, event in replay.records(slices=False):
        if event is None:
            continue
        explanation = replay.explain(event)
        trace = event.trace.encode("utf-8", errors="surrogatepass")
        at = max(flushed + event.unflushed, lines.cursor)
        if trace and output[at:at + len(trace)] != trace:
            at = output.find(trace, at)
            if at < 0 and lines.cursor < len(output):
                raise ToolError(f"the output does not match the log: the event '{printable(event.kind)}' "
                                f"printed {printable(repr(event.trace))}, which the output does not have "
                                f"from byte {max(flushed + event.unflushed, lines.cursor)} on")
        if at < 0:
            lines.unprinted(explanation)
        elif trace:
            lines.feed(at, lines.printed_by(replay.model, running))
            lines.feed(at + len(trace), lambda line: explanation if line == 0 else replay.following(event, line))
            flushed = at + len(trace)
        else:
            lines.feed(min(at, len(output)), lines.printed_by(replay.model, running))
            lines.note(explanation)
        running = replay.model.running
    lines.feed(len(output), lines.printed_by(replay.model, running))
    lines.finish()
    write("\nAt the end:\n")
    for line in stuck_report(replay.model) + session.facts():
        write(f"  {printable(line)}\n")


def _bytes_accounted(log):
    """How many bytes of the output the events of a log account for, from
    the end of the pieces before its oldest event: each event's unflushed
    text and pieces, and what was left unflushed at exit."""
    flushed = last_unflushed = 0
    for record in log.records():
        if record.ph == "i" and record.args:
            unflushed = record.args.get("unflushed", 0)
            trace = record.args.get("trace", "")
            if trace:
                flushed += unflushed + len(trace.encode("utf-8", errors="surrogatepass"))
                unflushed = 0
            last_unflushed = unflushed
    return flushed + (last_unflushed if log.closed else 0)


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


class _Lines:
    """The annotated lines as the output is read: the bytes of the line
    being read so far belong to the program or to events, each adding its
    words to the line's note."""

    def __init__(self, output, write, column):
        self.output = output
        self.write = write
        self.column = column
        self.cursor = 0  # the first byte not yet read
        self.line_start = 0
        self.parts = []

    def note(self, text):
        if text and (not self.parts or self.parts[-1] != text):
            self.parts.append(text)

    def printed_by(self, model, context):
        words = f"printed by {model.short_name(context)}" if context is not None else "printed by the program"
        return lambda line: words

    def feed(self, end, words):
        """The bytes from the cursor up to end belong to one context's text
        or one event's pieces: words(n) says what they mean on the nth line
        they reach (from 0)."""
        if end <= self.cursor:
            return
        start, self.cursor = self.cursor, end
        pieces = self.output[start:end].split(b"\n")
        if pieces[0]:
            self.note(words(0))
        if len(pieces) == 1:
            return
        lines = [self._line(self.output[self.line_start:start + len(pieces[0])], self.parts)]
        for number in range(1, len(pieces) - 1):
            note = words(number)
            lines.append(self._line(pieces[number], [note] if note and pieces[number] else []))
        self.write("".join(lines))
        self.line_start = end - len(pieces[-1])
        self.parts = []
        if pieces[-1]:
            self.note(words(len(pieces) - 1))

    def _line(self, data, parts):
        if data.isascii() and not data.translate(None, _PRINTABLE_ASCII):
            text = data.decode("ascii")
        else:
            text = printable_bytes(data)
        if not parts:
            return text + "\n"
        pad = self.column - len(text) if len(text) < self.column - 1 else 2
        return text + " " * pad + printable("; ".join(parts)) + "\n"

    def unprinted(self, explanation):
        """An event whose pieces the output does not have: the run ended
        before they were written."""
        if explanation:
            self.note(explanation + " (its trace is not in the output: the run ended first)")

    def finish(self):
        """The last line, if the output does not end with a line end, and
        the words of the events after the last byte."""
        if self.line_start < len(self.output):
            self.write(self._line(self.output[self.line_start:], self.parts))
        elif self.parts:
            self.write("".join(" " * self.column + printable(part) + "\n" for part in self.parts))
        self.parts = []


# The bytes shown as they are: printable ASCII.
_PRINTABLE_ASCII = bytes(range(0x20, 0x7f))
