"""Reading an event log (VELKTHREAD_EVENTS=FILE) of format 3, as it streams:
the opening records first, then the events in the order they happened.

The file is a JSON array, one record a line (see lib/events/event_log.h): line 1
is "[", then the opening records (the vocabulary, the modules, the state of
the flight recorder, the first track names), then the ring of the records
of events, from byte "start" on. Once the ring has wrapped, the oldest
record kept is at byte "oldest": the records run from there to the end of
the data, then from "start" up to "oldest". Blank space (spaces) is where
nothing is written yet or a record was overwritten. A killed run has no
closing "]", and its newest record may be cut short: that one record is
left out, and any other that is not a record of the vocabulary is an error.

Nothing here holds more than one record at a time, so that a reader's
memory does not grow with the file.
"""

import json
import os
import re
import stat
from types import MappingProxyType

from .errors import ToolError
from .names import printable
from . import vocabulary as vocabulary_module

# No record of the library's is near this long; a line that is has no end.
MAX_RECORD = 1 << 20
CHUNK = 1 << 20

# The records that may come before the ring, in this order: the vocabulary,
# the modules, the flight recorder's state; then the first track names.
VOCABULARY, MODULE, RING = "velkthread", "velkthread_module", "velkthread_ring"
TRACK_RECORDS = ("process_name", "thread_name", "thread_sort_index")

# A turn's slice, in exactly the library's spelling: read without the cost
# of a JSON parse, since half the records of a log are these. Anything else
# is parsed as JSON.
_SLICE_START = b'{"name":"running","ph":"'
_SLICE = re.compile(rb'\{"name":"running","ph":"([BE])","ts":(?:0|[1-9][0-9]{0,17}),"pid":1,'
                    rb'"tid":(0|[1-9][0-9]{0,17})\}')


# The keys of an instant and of a track's record, as the library writes them.
_INSTANT_KEYS = {"name", "ph", "ts", "pid", "tid", "s", "args"}
_TRACK_KEYS = {"name", "ph", "ts", "pid", "tid", "args"}
_MAX_TID = vocabulary_module.MAX_CONTEXT


# The arguments of a record that has none: one table for all, which no
# reader can change.
_NO_ARGUMENTS = MappingProxyType({})


class LogError(ToolError):
    """A log that cannot be read, or is not a log of this format (status 2)."""


class Record:
    """One record: where it starts in the file (offset), its name, ph, tid
    and args ({} where it has none: _NO_ARGUMENTS, never changed), its text
    as written (raw) and, but for a turn's slice (read without a JSON
    parse), the table it was parsed into (value). Its ts is checked, not
    kept: the tools count events, whatever a log's timestamps say."""

    __slots__ = ("offset", "name", "ph", "tid", "args", "raw", "value")

    def __init__(self, offset, name, ph, tid, args, raw, value=None):
        self.offset = offset
        self.name = name
        self.ph = ph
        self.tid = tid
        self.args = args
        self.raw = raw
        self.value = value


def _reject_constant(name):
    raise ValueError(f"{name} is not a JSON number")


_DECODER = json.JSONDecoder(parse_constant=_reject_constant)


class Log:
    """An open log, its opening records read and checked.

    vocabulary: the Vocabulary its first record states; program, library,
    debug, schedule (VELKTHREAD_SCHEDULE's value, "" for none), limit: the
    other facts of that record; modules: {module: path};
    opening: the opening records, as Records;
    start, oldest, dropped: the flight recorder's state (dropped: the events
    overwritten); complete: whether every event since the start is there.
    After records() has run: closed, whether the log ends with its "]" (the
    process exited), and cut, whether its newest record was cut short.
    """

    def __init__(self, path, name=None):
        """name: what messages call the log (its path without one)."""
        self.path = path
        self.name = name if name is not None else printable(path)
        self.closed = False
        self.cut = False
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            raise LogError(f"cannot read {self.name}: {error.strerror}") from error
        self.file = os.fdopen(descriptor, "rb")
        try:
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                raise LogError(f"{self.name} is not a regular file")
            self.size = os.fstat(descriptor).st_size
            self._read_opening()
        except BaseException:
            self.file.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.file.close()

    def error(self, offset, message):
        return LogError(f"{self.name}: byte {offset}: {message}")

    # ---- The opening records ----

    def _read_opening(self):
        self.vocabulary = None
        self.modules = {}
        self.opening = []
        self.start = None
        self._opening = True
        lines = self._lines(0, None)
        first = next(lines, None)
        if first is None or first[1] != b"[":
            raise LogError(f"{self.name} is not an event log: it does not begin with \"[\"")
        for offset, line in lines:
            if self.start is not None and offset >= self.start:
                break
            record = self._parse(offset, line)
            self.opening.append(record)
            if record.ph != "M":
                raise self.error(offset, "an event before the opening records have ended")
            if self.start is None:
                self._opening_record(offset, record)
            elif record.name not in TRACK_RECORDS:
                raise self.error(offset, f"the record {_quoted(record.name)} among the opening records")
            if self.start is not None and offset + len(line) > self.start:
                raise self.error(offset, f"an opening record that runs on past the ring's start ({self.start})")
        else:
            if self.start is None:
                raise LogError(f"{self.name} ends inside its opening records")
        lines.close()
        self._opening = False

    def _opening_record(self, offset, record):
        args = record.args
        if self.vocabulary is None:
            if record.name != VOCABULARY:
                raise self.error(offset, f"the first record is {_quoted(record.name)}, not the vocabulary "
                                         f"{_quoted(VOCABULARY)}: a log of another format, or not a velkthread "
                                         "log")
            try:
                self.vocabulary, facts = vocabulary_module.from_log(args)
            except vocabulary_module.VocabularyError as error:
                raise vocabulary_module.VocabularyError(f"{self.name}: {error}") from None
            self.program, self.library, self.schedule = facts["program"], facts["library"], facts["schedule"]
            self.debug, self.limit = facts["debug"], facts["limit"]
        elif record.name == MODULE:
            module, path = args.get("module"), args.get("path")
            if not isinstance(module, str) or not isinstance(path, str) or set(args) != {"module", "path"}:
                raise self.error(offset, "a module record without its module and path")
            if module in self.modules:
                raise self.error(offset, f"the module {_quoted(module)} is named twice")
            self.modules[module] = path
        elif record.name == RING:
            if set(args) != {"start", "oldest", "dropped"} or not all(map(_natural, args.values())):
                raise self.error(offset, "a flight recorder record without its start, oldest and dropped")
            self.start, self.oldest, self.dropped = args["start"], args["oldest"], args["dropped"]
            if not offset < self.start <= self.oldest <= self.size:
                raise self.error(offset, f"the ring's start ({self.start}) and oldest record ({self.oldest}) "
                                         f"are not inside the file of {self.size} bytes")
            self.complete = self.oldest == self.start and self.dropped == 0
        else:
            raise self.error(offset, f"the record {_quoted(record.name)} before the flight recorder's")

    # ---- The events ----

    def records(self, slices=True):
        """Every record of the ring, in the order of the events: from the
        oldest kept to the end of the data, then from the start of the ring
        up to the oldest; without the turns' slices (checked all the same)
        unless slices.

        The newest record of a wrapped ring is held back until the next one
        comes: the writer moves `oldest` past a record of the lap before
        just before it blanks it, so a run killed in between leaves that
        record whole after the newest ones. It is told by its time, earlier
        than that of the event before it, and left out."""
        failed = None
        segments = [(self.oldest, None)] + ([(self.start, self.oldest)] if self.oldest > self.start else [])
        slice_start, slice_match, parse = _SLICE_START, _SLICE.fullmatch, self._parse
        before = None  # the line of the latest turn or event passed on
        held = None  # in the newest segment: (record, or None for a slice left out; line; a turn or event?)
        for number, (begin, end) in enumerate(segments):
            closed = False
            newest = number == 1
            for batch in self._batches(begin, end):
                for offset, line in batch:
                    if failed is not None or closed:
                        raise failed or self.error(offset, "a record after the closing \"]\"")
                    record = None
                    slice_ = slice_match(line) if line.startswith(slice_start) else None
                    if slice_ is not None:
                        if slices:
                            record = Record(offset, "running", slice_[1].decode(), int(slice_[2]), _NO_ARGUMENTS,
                                            line)
                        timed = True
                    elif line == b"]":
                        if number != 0:
                            raise self.error(offset, "a closing \"]\" before the end of the data")
                        closed = self.closed = True
                        continue
                    else:
                        try:
                            record = parse(offset, line)
                        except LogError as error:
                            failed = error  # forgiven if it is the newest record of all
                            continue
                        timed = record.ph not in ("M", "s")  # an arrow's start is written with its end
                    if newest:  # pass on the record held back, and hold this one
                        if held is None:
                            held = (record, line, timed)
                            continue
                        (record, line, timed), held = held, (record, line, timed)
                    if record is not None:
                        yield record
                    if timed:
                        before = line
        if held is not None:
            record, line, timed = held
            if not (timed and before is not None and _time(line) < _time(before)):
                if record is not None:
                    yield record
        self.cut = failed is not None

    def _parse(self, offset, line):
        """The record a line holds, checked against the vocabulary."""
        try:
            text = line.decode("utf-8")
            value, end = _DECODER.raw_decode(text)
            if end != len(text):
                raise ValueError("text after the record")
        except (ValueError, RecursionError) as error:
            raise self.error(offset, f"not a record ({_why_not_json(error)}): {_excerpt(line)}") from None
        if type(value) is not dict:
            raise self.error(offset, f"not a record: {_excerpt(line)}")
        keys = value.keys()
        if (keys == _INSTANT_KEYS or keys == _TRACK_KEYS) and self.vocabulary is not None:
            # An instant or a track's record as the library writes them,
            # checked in fewer steps; anything amiss is left to the full
            # check below, which names it.
            name, ph, ts, tid, args = value["name"], value["ph"], value["ts"], value["tid"], value["args"]
            if (type(ts) is int and ts >= 0 and type(tid) is int and 0 <= tid <= _MAX_TID
                    and type(value["pid"]) is int and type(args) is dict):
                if ph == "i":
                    checks = self.vocabulary.checks(name) if type(name) is str else None
                    if checks is not None:
                        for argument, argument_value in args.items():
                            check = checks.get(argument)
                            if check is None or not check(argument_value):
                                break
                        else:
                            return Record(offset, name, ph, tid, args, line, value)
                elif ph == "M" and name in TRACK_RECORDS:
                    return Record(offset, name, ph, tid, args, line, value)
        get = value.get
        name, ph, ts, tid, args = get("name"), get("ph"), get("ts"), get("tid"), get("args")
        # type() rather than isinstance(), which takes True for a number.
        if (type(name) is not str or type(ph) is not str or type(ts) is not int or ts < 0
                or not vocabulary_module.fits_context(tid) or type(get("pid")) is not int):
            raise self.error(offset, f"a record without its name, ph, ts, pid and tid: {_excerpt(line)}")
        if args is not None and type(args) is not dict:
            raise self.error(offset, f"a record whose args are not a table: {_excerpt(line)}")
        if ph == "i":
            self._check_event(offset, name, args or {})
        elif ph in ("B", "E"):
            if name != "running":
                raise self.error(offset, f"a slice {_quoted(name)} where only turns (\"running\") are written")
        elif ph == "M":
            if name not in TRACK_RECORDS and not self._opening:
                raise self.error(offset, f"the metadata record {_quoted(name)}, which this velkthread-view "
                                         "does not know")
        elif ph not in ("s", "f"):
            raise self.error(offset, f"the record phase {_quoted(ph)}, which this velkthread-view does not know")
        return Record(offset, name, ph, tid, args if args is not None else _NO_ARGUMENTS, line, value)

    def _check_event(self, offset, kind, args):
        vocabulary = self.vocabulary
        if vocabulary is None:
            raise self.error(offset, "an event before the vocabulary")
        checks = vocabulary.checks(kind)
        if checks is None:
            raise self.error(offset, f"the event {_quoted(kind)}, which the log's vocabulary does not have")
        for argument, value in args.items():
            fits = checks.get(argument)
            if fits is None:
                raise self.error(offset, f"the event {_quoted(kind)} has the argument {_quoted(argument)}, "
                                         "which the log's vocabulary does not give it")
            if not fits(value):
                kind_of = vocabulary.arguments(kind)[argument]
                raise self.error(offset, f"the argument {_quoted(argument)} of the event {_quoted(kind)} is not "
                                         f"{vocabulary_module.ARGUMENT_TYPES[kind_of]}")

    # ---- Lines ----

    def _lines(self, begin, end):
        """The lines of the file from byte begin to byte end (None: its end)
        that are not blank, as (offset, text), with the blanks around each
        and the comma after it taken off."""
        for batch in self._batches(begin, end):
            yield from batch

    def _batches(self, begin, end):
        """_lines, a list of them for each chunk read."""
        position = begin  # of the next byte to read
        carry, carry_at = b"", begin  # a line begun in an earlier chunk
        while end is None or position < end:
            self.file.seek(position)  # another reader may have moved it
            chunk = self.file.read(CHUNK if end is None else min(CHUNK, end - position))
            if not chunk:
                break
            pieces = chunk.split(b"\n")
            batch = []
            for piece in pieces[:-1]:
                at = position
                position += len(piece) + 1
                if carry:
                    at, piece, carry = carry_at, carry + piece, b""
                # The library writes a record and the comma of the next: the
                # common case, without the cost of _trimmed.
                line = piece[:-1] if piece[:1] == b"{" and piece[-2:] == b"}," else _trimmed(piece)
                if line:
                    batch.append((at, line))
            yield batch
            last = pieces[-1]
            if not carry:
                if last.strip(b" "):
                    carry, carry_at = last, position
            elif last.strip(b" ") or carry.rstrip(b" ")[-1:] not in (b"}", b","):
                carry += last
            # Otherwise blank space after a whole record: however long, it
            # is left out, so that a line never holds more than a record.
            position += len(last)
            if len(carry) > MAX_RECORD:
                raise self.error(carry_at, f"no line end within {MAX_RECORD} bytes")
        line = _trimmed(carry)
        if line:
            yield [(carry_at, line)]


_TIME = re.compile(rb'"ts":([0-9]+)')


def _time(line):
    """A record's ts, from its text (checked when it was read)."""
    return int(_TIME.search(line)[1])


def _trimmed(piece):
    line = piece.strip(b" ")
    if line.endswith(b","):
        line = line[:-1].rstrip(b" ")
    return line


def _why_not_json(error):
    if isinstance(error, json.JSONDecodeError):
        return error.msg
    if isinstance(error, UnicodeDecodeError):
        return "not UTF-8"
    if isinstance(error, RecursionError):
        return "nested too deeply"
    if "digits" in str(error):
        return "a number of too many digits"
    return printable(str(error))


def _natural(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _quoted(text):
    return "'" + printable(str(text)) + "'"


def _excerpt(line):
    shown = printable(line[:80].decode("utf-8", errors="surrogateescape"))
    return shown + ("..." if len(line) > 80 else "")
