"""Commands for the gdb test scripts, so that a session prints the same text
on every run: only what the velkthread extension reports, with the record
addresses (which differ from run to run) replaced by labels.

  mute, unmute      throw away everything gdb prints in between (stop
                    notices, "Value returned" ...); the program's own output
                    is sent to /dev/null by the scripts' run commands
  report COMMAND    runs COMMAND and prints its output, each address of six
                    hex digits or more replaced by <1>, <2>, ... in the order
                    they first appear in the session, so that the same
                    record keeps the same label
  frames COMMAND    runs COMMAND, a velkthread backtrace, and prints its
                    headings and, for each context, the functions of its
                    frames from the library call it is parked in (frames of
                    the library's internal helpers above that call are left
                    out); then whether gdb's registers are as before
"""

import re

import gdb

labels = {}


def label(match):
    address = int(match.group(0), 16)
    if address not in labels:
        labels[address] = "<%d>" % (len(labels) + 1)
    return labels[address]


def masked(text):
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


class Report(gdb.Command):
    def __init__(self):
        super().__init__("report", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        gdb.write(masked(gdb.execute(argument, to_string=True)))


FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(")
# The library's internal helpers: its anonymous namespace, and the event
# log's hooks (whose test of the log can be the first thing a parked context
# runs when it is resumed).
INTERNAL = ("(anonymous namespace)::", "event_log::")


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
        parked_in_call = False
        for line in output.splitlines():
            frame = FRAME.match(line)
            if frame is None:
                gdb.write(masked(line) + "\n")
                parked_in_call = False
                continue
            function = frame.group(1)
            if not parked_in_call and function.startswith(INTERNAL):
                continue
            parked_in_call = True
            gdb.write("  " + function + "\n")
        same = registers() == before and gdb.selected_frame().level() == selected
        gdb.write("registers and selected frame %s\n" % ("as before" if same else "CHANGED"))


Report()
Frames()

# Some containers forbid turning address randomisation off, and gdb would
# say so on standard error; the addresses are masked anyway.
gdb.execute("set disable-randomization off")
# Breakpoints in the library are set before the program has loaded it.
gdb.execute("set breakpoint pending on")
