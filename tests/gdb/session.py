"""Commands for the gdb test scripts, so that a session prints the same text
on every run and in every build: only what the velkthread extension reports,
with the record addresses (which differ from run to run) replaced by labels.

  mute, unmute      throw away everything gdb prints in between (stop
                    notices, "Value returned" ...)
  run-quiet [starti]
                    runs the program with the arguments --args gave, its
                    standard output sent to /dev/null (with starti: stops
                    at its first instruction, before it has loaded anything)
  stop-at FUNCTION TEXT
                    a temporary breakpoint on the first line of FUNCTION's
                    source, from its start on, that holds TEXT: a place that
                    does not move with a compiler's code layout
  report COMMAND    runs COMMAND and prints its output, or the error it
                    ends with, each address of six hex digits or more
                    replaced by <1>, <2>, ... in the order they first appear
                    in the session, so that the same record keeps the same
                    label, and the program's folder by <bin>
  frames COMMAND    runs COMMAND, a velkthread backtrace, and prints its
                    headings and, for each frame in the project's sources,
                    its function and, in a program's own source, the text
                    of the line it is at (line numbers and arguments left
                    out; the library's lines are its own business, and
                    change with its code), and for any other frame its
                    function alone; then whether gdb's registers and
                    selected frame are as before
  as-core           writes a core file of the program, kills the program
                    and goes on with the core file instead

It also puts its own folder on sys.path, for the scripts beside it that
share command_checks.py.
"""

import os
import re
import shutil
import signal
import sys
import tempfile

import gdb

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

labels = {}


def label(match):
    address = int(match.group(0), 16)
    if address not in labels:
        labels[address] = "<%d>" % (len(labels) + 1)
    return labels[address]


def masked(text):
    program = gdb.current_progspace().filename
    if program is not None:
        text = text.replace(os.path.dirname(program) + os.sep, "<bin>/")
    return re.sub(r"0x[0-9a-f]{6,}", label, text)


# Stop notices get past gdb.execute's to_string, and past logging switched
# on from Python; switched on by a CLI command around whole commands, logging
# redirected to /dev/null holds them back.
gdb.execute(
    """define mute
set logging file /dev/null
set logging redirect on
set logging enabled on
end"""
)
gdb.execute(
    """define unmute
set logging enabled off
end"""
)


def program_arguments():
    """The arguments --args gave, which a run command with arguments of its
    own (a redirection is one) would replace."""
    shown = gdb.execute("show args", to_string=True).strip()
    return re.search(r'"(.*)"\.$', shown).group(1)


class RunQuiet(gdb.Command):
    def __init__(self):
        super().__init__("run-quiet", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        if argument not in ("", "starti"):
            raise gdb.GdbError("run-quiet: %r is neither nothing nor starti" % argument)
        gdb.execute("%s %s > /dev/null" % (argument or "run", program_arguments()), from_tty)


class StopAt(gdb.Command):
    def __init__(self):
        super().__init__("stop-at", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        function, text = argument.split(" ", 1)
        places = gdb.decode_line(function)[1]
        if not places or places[0].symtab is None:
            raise gdb.GdbError("stop-at: no function %s with debug information" % function)
        path = places[0].symtab.fullname()
        # Searched from the line that defines the function, where gdb knows
        # it: the line its code starts at can be that of a helper inlined
        # into it from further down the file.
        symbol = gdb.lookup_global_symbol(function) or gdb.lookup_static_symbol(function)
        start = symbol.line if symbol is not None and symbol.symtab is not None else places[0].line
        with open(path, encoding="utf-8") as source:
            lines = source.read().split("\n")
        for number in range(start, len(lines) + 1):
            if text in lines[number - 1]:
                gdb.execute("tbreak %s:%d" % (path, number), to_string=True)
                return
        raise gdb.GdbError("stop-at: no line holding %r in %s" % (text, function))


class Report(gdb.Command):
    def __init__(self):
        super().__init__("report", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        try:
            gdb.write(masked(gdb.execute(argument, to_string=True)))
        except gdb.error as error:
            gdb.write(masked("error: %s\n" % error))


FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(.*\)(?: at (.+):(\d+)| from .*)?$")

# The library's sources: tests/gdb/../../lib and its folders.
LIBRARY_SOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "lib")


def source_line(path, number):
    with open(path, encoding="utf-8") as source:
        return source.read().split("\n")[number - 1].strip()


def registers():
    frame = gdb.newest_frame()
    return [int(frame.read_register(name)) for name in ("rip", "rsp", "rbp", "rbx", "r12", "rdi")]


class Frames(gdb.Command):
    def __init__(self):
        super().__init__("frames", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        before = registers()
        selected = gdb.selected_frame().level()
        output = gdb.execute(argument, to_string=True)
        for line in output.splitlines():
            frame = FRAME.match(line)
            if frame is None:
                gdb.write(masked(line) + "\n")
                continue
            function, path, number = frame.groups()
            if path is None or not os.path.isfile(path) or os.path.realpath(path).startswith(LIBRARY_SOURCES + os.sep):
                gdb.write("  %s\n" % function)
            else:
                gdb.write("  %s: %s\n" % (function, source_line(path, int(number))))
        same = registers() == before and gdb.selected_frame().level() == selected
        gdb.write("registers and selected frame %s\n" % ("as before" if same else "CHANGED"))


class AsCore(gdb.Command):
    def __init__(self):
        super().__init__("as-core", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        directory = tempfile.mkdtemp(prefix="velkthread-gdb-")
        try:
            path = os.path.join(directory, "core")
            gdb.execute("gcore " + path, to_string=True)
            gdb.execute("kill", to_string=True)
            gdb.execute("core-file " + path, to_string=True)
        finally:
            # gdb keeps the file open; its name is not needed any more.
            shutil.rmtree(directory)


RunQuiet()
StopAt()
Report()
Frames()
AsCore()

# A session that hangs is ended by the alarm, and fails, rather than holding
# up the suite: no session comes near this.
signal.alarm(600)

# Some containers forbid turning address randomisation off, and gdb would
# say so on standard error; the addresses are masked anyway.
gdb.execute("set disable-randomization off")
# Breakpoints in the library are set before the program has loaded it.
gdb.execute("set breakpoint pending on")
gdb.execute("set confirm off")
