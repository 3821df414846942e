"""svg: the run as a timeline picture (static SVG), one lane per context,
drawn by picture.py from what timeline.py gathers as the log streams."""

import os

from ..deviations import Deviations
from ..names import printable
from .picture import Picture
from .timeline import Timeline

NAME = "svg"
HELP = "the run as a timeline picture (SVG): a lane per context, arrows for hand-offs and signals"
DESCRIPTION = """\
Draws the run as a static SVG picture: one lane per context, events from
left to right (the axis counts them); a bar where a context runs, with
what it did there (took a lock, yielded, signalled); a line where it waits
(on the ready queue, a lock or a condition); a band for each lock it holds;
an arrow where a lock is handed on or a signal wakes a sleeper, a cross
where a signal is lost (harmless when nobody was waiting for it, as a line
under the lanes says), a red line where a fatal error ended the process;
and at the right edge how each context was left, with any deadlock drawn as
its cycle. Reads a saved log with --log LOG, or runs -- PROGRAM [ARG...]
itself."""


def add_arguments(parser):
    pass


def needs_output():
    return False


def run(session):
    replay = session.replay
    timeline = Timeline(replay.log.vocabulary, Deviations(replay))
    for record, event in replay.records():
        timeline.add(record, event, replay)
    timeline.close(replay.events_read)
    session.write(Picture(replay, timeline, session.facts(), title_of(session)).svg())


def title_of(session):
    """What a picture or a page of a run is called: the command run, or
    the program the log names."""
    if session.command is not None:
        return printable(" ".join([os.path.basename(session.command[0])] + session.command[1:]))
    return printable(os.path.basename(session.replay.log.program)) or "velkthread run"
