"""The race detector in an exploration: whether the program's runs are
checked for data races, each run's reports taken out of what it wrote, and
each race found once, whatever the schedules that gave it, as a failing
outcome of its own.

A run is checked when the program and the libvelkthread it loaded (as its
record names them) are built for the race detector (races.checked). Its
reports are then no part of its outcome: its standard error is kept
without them (they hold addresses and a process number, which change from
run to run), and ThreadSanitizer is told to leave the program's exit
status as it is (OPTIONS). Each report is a Race, keyed by its kind and its
pair of source lines, which does not depend on which of the two accesses
came first: a schedule that runs the other thread first gives the same
race.
"""

import functools
import os
from collections import namedtuple

from .. import races, run_record
from ..errors import ToolError

# What ThreadSanitizer must do in every run of an exploration, after the
# user's own options (of two settings of one option, the later holds):
#   exitcode=0        leave the program's exit status as it is (a run that
#                     reported something otherwise ends with 66);
#   log_path=stderr   write every report on standard error, where they are
#                     read;
#   halt_on_error=0   go on after a report, as the run would have;
#   atexit_sleep_ms=0 no wait of a second at exit for the threads still
#                     alive: the scheduler always is.
OPTIONS = "exitcode=0:log_path=stderr:halt_on_error=0:atexit_sleep_ms=0"
VARIABLE = "TSAN_OPTIONS"

# What one report says, as the tools show it: key (races.Report.key());
# kind ("data race", ...); location ("global 'counter'", or None); accesses,
# (op, previous, thread, where, function) each; lines, the report as a few
# stable lines (races.Report.lines()).
Race = namedtuple("Race", "key kind location accesses lines")

# Whether the runs are checked: checked, True or False; why, when they are
# not, in words.
Detector = namedtuple("Detector", "checked why")

UNKNOWN = Detector(False, "whether it is built for the race detector cannot be told: no run's record named "
                          "its program and library")


def environment(options):
    """TSAN_OPTIONS for the runs, given the user's (None when unset)."""
    return f"{options}:{OPTIONS}" if options else OPTIONS


@functools.lru_cache(maxsize=16)
def _checked(program, library):
    return Detector(*races.checked(program, library))


def detector_from(program, library):
    """Whether a run of program (a path, bytes) that loaded library (bytes)
    is checked, as its record (run_record.py) names them."""
    if not program or not library:
        return UNKNOWN
    return _checked(os.fsdecode(program), os.fsdecode(library))


def detector_of_record(data):
    """The same from a record's bytes, of a run stopped before its end:
    UNKNOWN when they cannot be read."""
    try:
        read = run_record.read(data, "the record of a run stopped at the time limit")
    except ToolError:
        return UNKNOWN
    return detector_from(read.program, read.library)


def found_in(text):
    """The Races of the reports in text (str), in order, each once."""
    found = {}
    for report in races.reports(text):
        accesses = tuple((each.op, each.previous, each.thread, each.where, each.function)
                         for each in report.accesses)
        found.setdefault(report.key(), Race(report.key(), report.kind, report.location, accesses,
                                            tuple(report.lines())))
    return tuple(found.values())


def sentence(state):
    """What the report says of a Detector, in one sentence."""
    if state.checked:
        return "Built for the race detector: every run was checked for data races."
    if state.why == races.NOT_BUILT:
        return "Not built for the race detector: data races were not checked."
    return f"Data races were not checked: {state.why}."


def repeated(found):
    """What the two checks of a race's schedule show: [] when both runs
    reported it; else which did not, in words."""
    reported = [any(race.key == found.key for race in result.races) for result in found.checks]
    if len(reported) < 2 or all(reported):
        return []
    which = "either time" if not any(reported) else "the first time" if not reported[0] else "the second time"
    return [(f"it did not report this race {which}", [])]
