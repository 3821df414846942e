"""Running a program with its event log on: never through a shell, looked
up only in the absolute entries of PATH, stopped after a time limit, its
log bounded, and nothing left behind: its temporary folder goes, on Ctrl-C
too, and every process it starts ends with the run (it is run by a keeper:
contain.py)."""

import argparse
import os
import shutil
import signal
import subprocess
import tempfile

from .. import contain
from ..errors import ToolError
from ..names import printable
from ..programs import which
from .elf import needed_libraries

# The variables the library reads: the log's file, its bound in bytes, the
# schedule (which ready context runs next: lib/schedule.h), the step limit
# (lib/step_limit.h), the file of the record a run hands the explorer
# (lib/run_record.h) and the explorer's fork server (lib/forks.h).
EVENTS_VARIABLE = "VELKTHREAD_EVENTS"
BOUND_VARIABLE = "VELKTHREAD_EVENTS_LIMIT"
SCHEDULE_VARIABLE = "VELKTHREAD_SCHEDULE"
STEP_LIMIT_VARIABLE = "VELKTHREAD_STEP_LIMIT"
RECORD_VARIABLE = "VELKTHREAD_RECORD"
FORK_SERVER_VARIABLE = "VELKTHREAD_FORK_SERVER"
VARIABLES = (EVENTS_VARIABLE, BOUND_VARIABLE, SCHEDULE_VARIABLE, STEP_LIMIT_VARIABLE, RECORD_VARIABLE,
             FORK_SERVER_VARIABLE)

# How long a program may run, by default, before it is stopped (seconds).
DEFAULT_TIME_LIMIT = 10.0
# How long a program asked to stop has before it is killed.
GRACE = 1.0


def resolve(program):
    """The program to run: a name with a "/" as it is given, any other
    looked up on PATH (its absolute entries only)."""
    if "/" in program:
        return program
    found = which(program)
    if found is None:
        raise ToolError(f"{printable(program)}: no such program on PATH (only its absolute folders are looked in)")
    return found


def seconds(text):
    """A number of seconds given on a command line (an argparse type): more
    than 0, less than a million."""
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def _ends_within(process, seconds):
    """Whether process ends within seconds. The kernel says when it ends (a
    pidfd that becomes readable), so a short run is not kept waiting as
    Popen.wait's polling, which sleeps ever longer between looks, would;
    the keeper's lifeline is watched beside it (contain.wait_for)."""
    try:
        descriptor = os.pidfd_open(process.pid)
    except OSError:  # a kernel before 5.3: the lifeline is looked at after the run
        try:
            process.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False
    try:
        return contain.wait_for(descriptor, seconds)
    finally:
        os.close(descriptor)


class ProgramRun:
    """A run of command (a list: the program and its arguments), with the
    log in a temporary folder and its standard output and error in files
    beside it, under the schedule given (VELKTHREAD_SCHEDULE's value, which
    the library checks; None leaves the environment's) and within the steps
    given (VELKTHREAD_STEP_LIMIT's; None leaves the environment's), with
    its event log (log) and the record it hands the explorer (record), as
    asked. As a context manager it runs the program on entry and removes
    the folder on exit.

    After entry: log and record (their paths), output and errors (the
    paths of the program's standard output and error), status (its exit
    status, or minus the signal that ended it), stopped (whether the time
    limit stopped it)."""

    def __init__(self, command, time_limit, bound, schedule=None, steps=None, log=True, record=False):
        self.command = [resolve(command[0])] + list(command[1:])
        self.time_limit = time_limit
        self.bound = bound
        self.schedule = schedule
        self.steps = steps
        self.logged = log
        self.recorded = record
        self.folder = None
        self.keeper = None
        self.stopped = False

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="velkthread-view-")
        try:
            self._run()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exception):
        if self.keeper is not None:
            self.keeper.close()
            self.keeper = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def _run(self):
        self.log = os.path.join(self.folder, "events.json")
        self.record = os.path.join(self.folder, "record")
        self.output = os.path.join(self.folder, "output")
        self.errors = os.path.join(self.folder, "errors")
        environment = dict(os.environ)
        for name in (EVENTS_VARIABLE, RECORD_VARIABLE, FORK_SERVER_VARIABLE):
            environment.pop(name, None)
        if self.logged:
            environment[EVENTS_VARIABLE] = self.log
        if self.recorded:
            environment[RECORD_VARIABLE] = self.record
        if self.bound is not None and self.logged:
            environment[BOUND_VARIABLE] = str(self.bound)
        if self.schedule is not None:
            environment[SCHEDULE_VARIABLE] = self.schedule
        if self.steps is not None:
            environment[STEP_LIMIT_VARIABLE] = str(self.steps)
        with open(self.output, "wb") as output, open(self.errors, "wb") as errors:
            self.keeper = contain.Keeper((output.fileno(), errors.fileno()), self.folder)
            self.status, self.stopped = self.keeper.run(lambda: self._start(environment, output, errors))

    def _start(self, environment, output, errors):
        """Runs the program, in a keeper: (its status, whether the time
        limit stopped it). Whatever ends the run, every process it started
        is ended before this returns or raises."""
        try:
            process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                       env=environment)
        except OSError as error:
            raise ToolError(f"{printable(self.command[0])}: {error.strerror}") from error
        stopped = False
        try:
            if not _ends_within(process, self.time_limit):
                stopped = True
                process.terminate()
                if not _ends_within(process, GRACE):
                    process.kill()
        finally:
            if process.poll() is None:  # the keeper was let go, or the stop above failed
                process.kill()
            status = process.wait()
            contain.end_below()
        return status, stopped

    def program_errors(self):
        """What the program wrote on its standard error, safe for a terminal."""
        with open(self.errors, "rb") as errors:
            text = errors.read(1 << 20).decode("utf-8", errors="surrogateescape")
        return "".join(printable(line) + "\n" for line in text.splitlines())

    def ending(self):
        """How the program ended, in words."""
        if self.stopped:
            return f"it did not end within {self.time_limit:g} s, so velkthread-view stopped it"
        if self.status < 0:
            try:
                name = signal.Signals(-self.status).name
            except ValueError:
                name = f"signal {-self.status}"
            return f"it was killed by {name}"
        return f"its exit status was {self.status}"

    def why_no_log(self, what="event log"):
        """Why the program wrote no log (or what else it was to write), as
        far as can be told."""
        program = printable(self.command[0])
        needed = needed_libraries(self.command[0])
        if needed is None:
            reason = "it is not an ELF program, so whether it uses libvelkthread cannot be told"
        elif not any(name.startswith("libvelkthread") for name in needed):
            reason = "it does not use libvelkthread (its dynamic section needs no libvelkthread)"
        else:
            reason = f"it ended before thread_libinit opened the {'log' if what == 'event log' else 'record'}"
        return f"{program} wrote no {what}: {reason}; {self.ending()}"
