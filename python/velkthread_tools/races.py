"""The race detector's reports: what ThreadSanitizer wrote on a run's
standard error, read into one record per report, where they lie in it,
and whether a run used the race detector at all (a libvelkthread built
with ThreadSanitizer, whose threads are fibers, and a program built with
it too).

A report is read for what a student needs of it and what stays the same
from run to run: its kind, the accesses (read or write, the source line and
function of each, the thread that made it, named as every tool names it)
and what was accessed. Addresses, process ids, sizes and the folders of the
sources are left out. Two reports of the same race have the same key,
their pair of source lines, whichever access came first.
"""

import re

from .names import bare_function_name, printable, shown_name
from .view.elf import NoReader, dynamic_symbols, refusal

_RULE = "=================="
_HEAD = re.compile(r"WARNING: ThreadSanitizer: (?P<kind>.+?)(?: \(pid=\d+\))?$")
_ACCESS = re.compile(r"  (?P<previous>Previous )?(?P<op>(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite)) of size \d+ at \S+ "
                     r"by (?P<thread>main thread|thread T\d+)")
_FRAME = re.compile(r"    #\d+ (?P<function>.+?) (?P<file>\S+?):(?P<line>\d+)(?::\d+)? \(")
_LOCATION = re.compile(r"  Location is (?P<what>global '(?P<name>[^']*)'|heap block|stack of [^.]+)")
_THREAD = re.compile(r"  Thread (?P<id>T\d+) '(?P<name>[^']*)'")
_SUMMARY = re.compile(r"SUMMARY: ThreadSanitizer: (?P<text>.*)$")

# Frames of the sanitizer's own code (its interceptors of printf, memcpy and
# the like) stand before the program's: an access is placed at the first
# frame that is the program's.
_RUNTIME = re.compile(r"/(?:sanitizer_common|tsan|compiler-rt)/|^__interceptor_|^__tsan_")


class Access:
    """One access of a report: op ('read', 'write', 'atomic write', ...),
    previous (the earlier of the two), thread (its name), where
    ('FILE:LINE', or None when no frame is the program's) and function."""

    def __init__(self, op, previous, thread):
        self.op = op.lower()
        self.previous = previous
        self.thread = thread
        self.where = None
        self.function = None

    def line(self):
        place = f" at {self.where} in {self.function}" if self.where else " at an unknown place"
        return f"  {'previous ' if self.previous else ''}{self.op} by {self.thread}{place}"


class Report:
    """One report: kind ('data race', ...), accesses, location ("global
    'counter'", 'heap block', ...; None when the report names none),
    summary (its SUMMARY line's text, for the kinds without accesses) and
    text (the report as ThreadSanitizer wrote it)."""

    def __init__(self, kind):
        self.kind = kind
        self.accesses = []
        self.location = None
        self.summary = None
        self.text = ""

    def key(self):
        """The race's pair of source lines, the same whichever access came
        first: ('kind', 'FILE:LINE', 'FILE:LINE')."""
        places = sorted(access.where or "?" for access in self.accesses)
        return (self.kind, *places) if places else (self.kind, self.summary or "")

    def lines(self):
        """The report as a few stable lines: what the tests compare and the
        explorer shows as the race's outcome."""
        head = self.kind + (f" on {self.location}" if self.location else "")
        if not self.accesses and self.summary:
            head += f": {self.summary}"
        return [head] + [access.line() for access in self.accesses]


def _place(file, line):
    return f"{file.rpartition('/')[2]}:{line}"


def _function(name):
    return shown_name(bare_function_name(name))


def reports(text):
    """The reports in a run's standard error (text, a str), in order."""
    found = []
    current = None
    names = {}
    access = None
    lines = text.splitlines()
    for line in lines:
        head = _HEAD.match(line)
        if head:
            current = Report(head.group("kind"))
            current.text = line + "\n"
            found.append((current, names := {}))
            access = None
            continue
        if current is None:
            continue
        if line == _RULE:
            current = None
            continue
        current.text += line + "\n"
        matched = _ACCESS.match(line)
        if matched:
            access = Access(matched.group("op"), bool(matched.group("previous")), matched.group("thread"))
            current.accesses.append(access)
            continue
        frame = _FRAME.match(line)
        if frame:
            if access is not None and access.where is None and not _RUNTIME.search(frame.group("file")) \
                    and not _RUNTIME.search(frame.group("function")):
                access.where = _place(frame.group("file"), frame.group("line"))
                access.function = _function(frame.group("function"))
            continue
        access = None
        location = _LOCATION.match(line)
        if location:
            current.location = location.group("what")
            continue
        thread = _THREAD.match(line)
        if thread:
            names[f"thread {thread.group('id')}"] = thread.group("name")
            continue
        summary = _SUMMARY.match(line)
        if summary:
            current.summary = summary.group("text").removeprefix(current.kind).strip()
    for report, thread_names in found:
        for each in report.accesses:
            each.thread = printable(thread_names.get(each.thread,
                                                     "the main thread" if each.thread == "main thread"
                                                     else each.thread))
    return [report for report, _ in found]


# A report as ThreadSanitizer writes it on a run's standard error, between
# its two rules, and the line it ends a run with when it wrote any: in bytes,
# to find in a mapped file.
_REPORT_BYTES = re.compile(rb"^==================\nWARNING: ThreadSanitizer: .*?^==================\n", re.M | re.S)
_CLOSING_BYTES = re.compile(rb"^ThreadSanitizer: reported \d+ warnings\n", re.M)


def report_spans(data):
    """Where ThreadSanitizer's own text lies in a run's standard error
    (bytes, or a mapped file): (begin, end) of each whole report and of its
    closing count, in order; [] when it wrote none. A report cut short (the
    run was killed) is not one."""
    if data.find(b"WARNING: ThreadSanitizer: ") < 0:
        return []
    spans = [match.span() for match in _REPORT_BYTES.finditer(data)]
    if spans:
        spans += [match.span() for match in _CLOSING_BYTES.finditer(data, spans[-1][1])][-1:]
    return spans


def summary(text):
    """The normalised summary of every report in text: their lines, a blank
    line between two reports."""
    return "\n".join("\n".join(report.lines()) + "\n" for report in reports(text))


def built_for_race_detector(symbols):
    """Whether a libvelkthread whose dynamic symbols (names) are given was
    built with ThreadSanitizer: it makes its contexts fibers."""
    return "__tsan_create_fiber" in symbols


def built_with_thread_sanitizer(symbols):
    """Whether a program whose dynamic symbols (names) are given was built
    with ThreadSanitizer: its code starts the runtime (which GCC's programs
    load, and Clang's hold)."""
    return "__tsan_init" in symbols


# Why a run is not checked when neither its program nor its library is
# built for the race detector.
NOT_BUILT = "it is not built for the race detector"


def checked(program, library):
    """Whether the data races of a run are checked, from the program that
    ran and the libvelkthread it loaded (paths from its log, read as ELF
    files and never run): (True, None) when the library is the race
    detector's build and the program is built with ThreadSanitizer too,
    else (False, why), why saying in words what is missing. Each alone
    checks nothing: the library's build sees no access of a program built
    without ThreadSanitizer, and such a program sees one thread on the
    plain library."""
    symbols = []
    for what, path in (("program", program), ("library", library)):
        why = refusal(path)
        try:
            found = dynamic_symbols(path) if why is None else None
        except NoReader as error:
            return False, f"whether it is built for the race detector cannot be told: {error}"
        if found is None:
            return False, (f"whether it is built for the race detector cannot be told: its {what} "
                           f"{printable(path)} {why or 'cannot be read as an ELF file'}")
        symbols.append(found)
    library_built, program_built = built_for_race_detector(symbols[1]), built_with_thread_sanitizer(symbols[0])
    if library_built and program_built:
        return True, None
    if library_built:
        return False, "the library it loads is the race detector's build, but the program is not built with " \
                      "ThreadSanitizer"
    if program_built:
        return False, "the program is built with ThreadSanitizer, but the library it loads is not the race " \
                      "detector's build"
    return False, NOT_BUILT
