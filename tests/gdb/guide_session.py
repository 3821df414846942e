"""Plays the gdb session the guide shows (doc/guide/gdb.md) and checks that
gdb prints what the guide says it prints. gdb runs this file with -x after
sourcing the extension and session.py, then guide_session.gdb, on the
program --args gives (deadlock).

The session is the block that tests/guide/command_blocks.py gives
GdbExtension.Matches/guide_session: after the line that starts gdb, each
"(gdb) " line is a command, the lines after it what it prints. The
program's own output is left out (run sends it to /dev/null), and so are,
where the guide writes them, these:
  - a line "...": any lines, up to one that matches the guide's next line;
  - a line ending in " ...": any line that starts with what precedes it;
  - addresses (0x...) and the source folder before a path, which change
    from build to build.
A frame of the program is checked whole, its file and line included; a
frame of the library by its function and arguments, and as being in lib/:
its file and line change as the library does, and the user sees only which
call the context is parked in.
guide-check prints one line: that the session matches, or where it does
not.
"""

import os
import re
import sys

import gdb

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "guide"))
import guide  # noqa: E402

TEST = "GdbExtension.Matches/guide_session"

# Where a library frame of a backtrace says it is: " at lib/FILE:LINE" at
# the end of the frame's line.
LIBRARY_PLACE = re.compile(r" at lib/\S+:\d+$")


def guide_session():
    """[(command, [expected line])] of the guide's session."""
    try:
        [shown] = guide.played_by(TEST)
    except (guide.Missing, ValueError) as error:
        raise gdb.GdbError("guide: %s" % error)
    session = []
    for line in shown.lines[1:]:
        if line.startswith("(gdb) "):
            session.append((line[len("(gdb) ") :], []))
        elif not session:
            raise gdb.GdbError("guide: the session's first line after the gdb command is no command: %r" % line)
        else:
            session[-1][1].append(line)
    return session


def normal(line):
    line = line.replace(ROOT + os.sep, "")
    line = re.sub(r"0x[0-9a-f]+", "0x?", line)
    if line.startswith("#"):
        line = LIBRARY_PLACE.sub(" at lib/...", line)
    return line


def matches(expected, actual):
    """Where the lines of actual part from those expected, or None."""
    i = 0
    for n, want in enumerate(expected):
        if want == "...":
            following = expected[n + 1] if n + 1 < len(expected) else None
            while i < len(actual) and (following is None or not fits(following, actual[i])):
                i += 1
            continue
        if i == len(actual):
            return "expected %r, got nothing more" % want
        if not fits(want, actual[i]):
            return "expected %r, got %r" % (want, actual[i])
        i += 1
    if i < len(actual):
        return "got %r, which the guide does not show" % actual[i]
    return None


def fits(want, line):
    want, line = normal(want), normal(line)
    if want.endswith(" ..."):
        return line.startswith(want[: -len(" ...")])
    return line == want


def run(arguments):
    """Runs the program to its first stop; what gdb says there, as it says
    it: gdb prints a stop notice past to_string, so it is made again from
    the frame the program stopped in."""
    # A run command with arguments of its own (a redirection is one) would
    # replace those --args gave.
    lines = gdb.execute("run %s > /dev/null" % arguments, to_string=True).rstrip("\n").split("\n")
    hit = [breakpoint for breakpoint in gdb.breakpoints() if breakpoint.hit_count > 0]
    if not hit:
        return lines
    where = gdb.execute("frame", to_string=True).rstrip("\n").split("\n")
    return lines + ["", "Breakpoint %d, %s" % (hit[-1].number, re.sub(r"^#0\s+", "", where[0]))] + where[1:]


class GuideRun(gdb.Command):
    """guide-run: plays the session up to its first run command, keeping
    what each command prints (for guide-check); called muted, since gdb
    prints its stop notice past to_string."""

    def __init__(self):
        super().__init__("guide-run", gdb.COMMAND_USER)
        self.played = []  # (command, expected, actual)

    def invoke(self, argument, from_tty):
        shown = gdb.execute("show args", to_string=True).strip()
        arguments = re.search(r'"(.*)"\.$', shown).group(1)
        gdb.execute("set pagination off")
        self.session = guide_session()
        while self.session:
            command, expected = self.session.pop(0)
            if command == "run":
                self.played.append((command, expected, run(arguments)))
                return
            self.played.append((command, expected, output_of(command)))


class GuideCheck(gdb.Command):
    """guide-check: plays the rest of the session and prints whether all
    of it matches."""

    def __init__(self):
        super().__init__("guide-check", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        played = RUN.played + [(command, expected, output_of(command)) for command, expected in RUN.session]
        for command, expected, actual in played:
            difference = matches(expected, actual)
            if difference is not None:
                gdb.write("the guide's gdb session differs at (gdb) %s: %s\n" % (command, difference))
                return
        gdb.write("the guide's gdb session matches\n")


def output_of(command):
    try:
        return gdb.execute(command, to_string=True).rstrip("\n").split("\n")
    except gdb.error as error:
        return ["error: %s" % error]


RUN = GuideRun()
GuideCheck()
