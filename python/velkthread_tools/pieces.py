"""Where a run's trace pieces stand in its standard output, which is how the
tools tell the library's bytes from the program's own.

The library flushes stdout after every trace piece it prints, and programs
do not, so the output is the program's own text and the pieces, interleaved
in the order of the events. Each event of the log carries the pieces its
call printed ("trace") and how many bytes of the program's own text were
waiting unflushed in stdout ("unflushed"): before its first piece, for an
event that printed some; when it happened, for one that printed none. So
an event stands exactly that many bytes after the end of the pieces before
it, and a line the program printed itself is its own, whatever it reads
like ("THREAD_YIELD").

That count is exact while the program's text waits in stdout's buffer from
one call of the library to the next. A program that prints more than the
buffer holds between two calls, flushes stdout itself or writes around it
has sent some of its text out already: the count then falls short, and the
pieces are taken where they next appear after it.
"""


def piece_bytes(trace):
    """An event's pieces as the output holds them."""
    return trace.encode("utf-8", errors="surrogatepass")


class Placer:
    """The events of one run placed in its output (bytes, or a mapped file)
    one after another: flushed is where the pieces placed last end (or, for
    a log that lost its oldest events, where the output its events account
    for begins: start_of_kept)."""

    def __init__(self, output, flushed=0):
        self.output = output
        self.flushed = flushed

    def place(self, piece, unflushed, after=0):
        """Where the next event stands, no earlier than after: the offset of
        the first byte of its pieces (bytes), or for an event without pieces
        the end of the text that waited when it happened (which may lie past
        the output's end: text a run that ended at once never wrote). None
        when the output does not have its pieces from there on."""
        at = max(self.flushed + unflushed, after)
        if piece:
            if self.output[at:at + len(piece)] != piece:
                at = self.output.find(piece, at)
                if at < 0:
                    return None
            self.flushed = at + len(piece)
        return at


def start_of_kept(output, events, closed):
    """Where the output begins that the events a log kept account for, when
    it lost its oldest ones; events: (pieces, unflushed) of each, in order;
    closed: whether the log was closed at exit, when the text left waiting
    then was flushed. They account for each event's pieces and the text
    that waited before them, and that last text. A count that falls short
    (see above) puts the first pieces too late: they are then looked for
    back from there."""
    total = last = 0
    first = None
    for piece, unflushed in events:
        last = unflushed
        if piece:
            if first is None:
                first = piece, unflushed
            total += unflushed + len(piece)
            last = 0
    start = max(len(output) - total - (last if closed else 0), 0)
    if first is None:
        return start
    piece, unflushed = first
    at = start + unflushed
    if output[at:at + len(piece)] != piece:
        found = output.rfind(piece, 0, at + len(piece))
        if found < 0:
            return start
        at = found
    return max(at - unflushed, 0)
