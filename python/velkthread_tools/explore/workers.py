"""Runs of one program on every core: a pool of worker processes, each
running the program under the schedules it is sent (outcome.run_once) and
sending back what came of each.

Each worker is a keeper (contain.py): its connection to the explorer is its
lifeline, and it ends every process a run started when the run ends. The
explorer stops a worker by closing its end: an idle worker ends at once,
a busy one stops its program, ends what it started, removes the run's
folder and ends. The same happens when the explorer ends in any other way,
SIGKILL included, since no other process holds the explorer's end.

How many run at once is capped by the cores this process may run on and
by the memory available (jobs_allowed)."""

import multiprocessing
import multiprocessing.connection
import os
import sys

from .. import contain
from ..errors import ToolError
from ..names import printable
from .outcome import run_once


class WorkerFailed(ToolError):
    """A worker that ended without an answer: a fault of the explorer's own."""


def _work(connection, command, time_limit, bound):
    """A worker's life: runs what it is sent until its connection ends."""
    while True:
        try:
            number, value = connection.recv()
        except (EOFError, OSError):
            return
        try:
            answer = ("ran",) + run_once(command, value, time_limit, bound)
        except ToolError as error:
            answer = ("failed", str(error), error.status)
        try:
            connection.send((number, answer))
        except OSError:
            return


def _memory_available():
    """Bytes of memory available for new work without swapping, as the
    kernel estimates it (MemAvailable), or None where it does not say."""
    try:
        with open("/proc/meminfo", "rb") as meminfo:
            for line in meminfo:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _own_memory():
    """Bytes of this process's resident memory."""
    with open("/proc/self/statm", "rb") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _size(count):
    for unit, shift in (("GiB", 30), ("MiB", 20)):
        if count >= 1 << shift:
            return f"{count / (1 << shift):.1f} {unit}"
    return f"{count >> 10} KiB"


def jobs_allowed(requested, bound):
    """How many runs may go at once: requested (None: as many as allowed)
    capped by the cores this process may run on and by the memory
    available. A run is taken to need its log's bound (the log is a file
    the program maps, in memory where the temporary folder is and in the
    page cache elsewhere, and may grow to the bound) and as much again as
    the explorer's own resident memory: its worker starts as a copy of the
    explorer, and a program of this library is small beside it. A number
    requested above the cap is lowered, and said so on standard error."""
    cores = len(os.sched_getaffinity(0))
    available = _memory_available()
    run = bound + _own_memory()
    by_memory = max(1, available // run) if available is not None else cores
    allowed = min(cores, by_memory)
    if requested is None:
        return allowed
    if requested <= allowed:
        return requested
    if by_memory < cores:
        reason = (f"about {_size(available)} of memory is available, and a run is taken to need "
                  f"{_size(run)}: its log's bound, and as much again as the explorer's own {_size(run - bound)}")
    else:
        reason = f"this process may run on {cores} core{'s' if cores != 1 else ''}"
    try:
        sys.stderr.write(printable(f"velkthread-view: --jobs {requested} lowered to {allowed}: {reason}") + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return allowed


class Pool:
    """Worker processes for command, as many as jobs asks (None: as many
    as allowed) and jobs_allowed allows, each started when a run first
    needs it. submit(number, value) sends a
    run to an idle worker; answers(timeout) waits for answers, each
    (number, ("ran", Outcome, choices)) or (number, ("failed", message,
    status)): a run that could not be made or read (ToolError)."""

    def __init__(self, command, time_limit, bound, jobs):
        self.job = (command, time_limit, bound)
        self.jobs = jobs_allowed(jobs, bound)
        self.idle = []
        self.busy = {}  # connection -> True
        self.workers = []  # (pid, connection)

    def has_idle(self):
        return bool(self.idle) or len(self.workers) < self.jobs

    def running(self):
        return len(self.busy)

    def submit(self, number, value):
        connection = self.idle.pop() if self.idle else self._start()
        try:
            connection.send((number, value))
        except OSError as error:
            raise WorkerFailed("internal error: a worker of the explorer ended before its run") from error
        self.busy[connection] = True

    def _start(self):
        ours, theirs = multiprocessing.Pipe()
        try:
            pid = contain.start(theirs.fileno(), (), lambda: _work(theirs, *self.job))
        finally:
            theirs.close()
        self.workers.append((pid, ours))
        return ours

    def answers(self, timeout):
        """The answers that come within timeout seconds (none when nothing
        runs)."""
        if not self.busy:
            return []
        got = []
        for connection in multiprocessing.connection.wait(list(self.busy), timeout):
            try:
                got.append(connection.recv())
            except (EOFError, OSError) as error:
                raise WorkerFailed("internal error: a worker of the explorer ended without its answer") from error
            del self.busy[connection]
            self.idle.append(connection)
        return got

    def stop(self):
        """Ends every worker, and with them their runs: lets them all go,
        then waits for each."""
        for _, connection in self.workers:
            connection.close()
        for pid, _ in self.workers:
            os.waitpid(pid, 0)
        self.workers, self.idle, self.busy = [], [], {}
