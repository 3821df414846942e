"""Runs of one program on every core: a pool of worker processes, each
running the program under the schedules it is sent and sending back what
came of each.

A worker makes runs by forking (forked.py): the program, started once as
its own fork server, forks each run from thread_libinit, and a run forks
the schedules that branch from it where they branch. The pool gathers the
runs asked of it into jobs for that: a schedule of one deviation more than
another, after the other's last (its parent), goes into a Group with its
siblings, those asked for before the Group is sent, made by one run of the
parent (the strategies take turns, so siblings need not come one after
the other). A run that must be
a process of its own from the program's start (Request.fresh), and every
run without forks (--no-fork), is started afresh (outcome.run_once).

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
import shutil
import sys
import tempfile

from .. import contain
from ..errors import ToolError
from ..names import printable
from .forked import Group, Server, run_group
from .outcome import run_once
from .schedules import Schedule, parsed

# The most runs of one Group; while workers are idle, a Group goes to one
# once it has SPREAD, so that the runs of a pass are shared among them.
MOST = 64
SPREAD = 8


class WorkerFailed(ToolError):
    """A worker that ended without an answer: a fault of the explorer's own."""


# Where a worker's runs keep their files unless the user names a temporary
# folder: in memory, since a run's files made on a disk cost more than its
# suffix, and no user sees them.
IN_MEMORY = "/dev/shm"


def _runs_folder():
    """The folder a worker makes its runs' folder in: the temporary folder
    the user names (the variables tempfile reads), else IN_MEMORY when it
    is a tmpfs this process may write in, else tempfile's own choice
    (None)."""
    if any(os.environ.get(name) for name in ("TMPDIR", "TEMP", "TMP")):
        return None
    kind = None
    try:
        with open("/proc/self/mountinfo", "rb") as mounts:
            for line in mounts:
                # ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE ...;
                # of mounts on one point, the last listed is the one seen.
                fields = line.split()
                if len(fields) > 4 and fields[4] == IN_MEMORY.encode() and b"-" in fields[5:-1]:
                    kind = fields[fields.index(b"-", 5) + 1]
    except OSError:
        return None
    return IN_MEMORY if kind == b"tmpfs" and os.access(IN_MEMORY, os.W_OK | os.X_OK) else None


def _work(connection, command, time_limit, bound, forking):
    """A worker's life: runs the Groups it is sent until its connection
    ends, each answered with the answers of its requests."""
    folder = tempfile.mkdtemp(prefix="velkthread-explore-", dir=_runs_folder())
    server = None  # started for the first run it makes; False when the program cannot be served
    try:
        while True:
            try:
                group = connection.recv()
            except (EOFError, OSError):
                return
            fresh = not forking or any(request.fresh for _, request, _ in group.members)
            if not fresh and server is None:
                server = Server(command, folder)
                if not server.start(time_limit):
                    server = False
            try:
                if fresh or not server:
                    answers = [(number, _fresh(command, request, time_limit, bound))
                               for number, request, _ in group.members]
                else:
                    answers = run_group(server, group, time_limit)
            except ToolError as error:
                answers = [(number, ("failed", str(error), error.status)) for number, _, _ in group.members]
            try:
                connection.send(answers)
            except OSError:
                return
    finally:
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def _fresh(command, request, time_limit, bound):
    try:
        return ("ran",) + run_once(command, request, time_limit, bound)
    except ToolError as error:
        return ("failed", str(error), error.status)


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
    needs it, making runs by forking unless forking is False.
    submit(number, request) takes a run (a Request); has_idle() says
    whether it takes another now; flush() sends what it holds back for
    siblings that may come; answers(timeout) waits for answers, each
    (number, ("ran", *Result)) or (number, ("failed", message, status)): a
    run that could not be made or read (ToolError)."""

    def __init__(self, command, time_limit, bound, jobs, forking=True):
        self.job = (command, time_limit, bound, forking)
        self.forking = forking
        self.jobs = jobs_allowed(jobs, bound)
        self.idle = []
        self.busy = {}  # connection -> the runs of its Group
        self.workers = []  # (pid, connection)
        self.ready = []  # Groups no worker has taken yet
        self.forming = {}  # the parent's deviations -> the Group its next sibling joins
        self.held = 0  # the runs in them
        self.submitted = self.answered = 0

    def _idle_workers(self):
        return len(self.idle) + self.jobs - len(self.workers)

    def has_idle(self):
        if self.ready:
            return False
        return self._idle_workers() > 0 or 0 < self.held < MOST  # a Group forms: its siblings may come

    def running(self):
        return self.submitted - self.answered

    def submit(self, number, request):
        self.submitted += 1
        schedule = None if request.fresh or not self.forking else parsed(request.schedule)
        if schedule is None or schedule.count == 0:
            group = Group(None)
            group.members.append((number, request, None))
            self.ready.append(group)
            self._dispatch()
            return
        parent = schedule.deviations[:-1]
        group = self.forming.get(parent)
        if group is None:
            group = self.forming[parent] = Group(Schedule(parent).value)
        group.members.append((number, request, schedule.deviations[-1]))
        self.held += 1
        if len(group.members) >= (SPREAD if self._idle_workers() > 0 else MOST):
            self._close(parent)

    def flush(self):
        """Sends the Groups held back for siblings."""
        for parent in list(self.forming):
            self._close(parent)

    def _close(self, parent):
        group = self.forming.pop(parent)
        self.held -= len(group.members)
        if len(group.members) == 1:  # a run alone costs less than a run and its child
            group.parent = None
        self.ready.append(group)
        self._dispatch()

    def _dispatch(self):
        while self.ready and self._idle_workers() > 0:
            group = self.ready.pop(0)
            connection = self.idle.pop() if self.idle else self._start()
            try:
                connection.send(group)
            except OSError as error:
                raise WorkerFailed("internal error: a worker of the explorer ended before its run") from error
            self.busy[connection] = len(group.members)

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
            self.flush()
            if not self.busy:
                return []
        got = []
        for connection in multiprocessing.connection.wait(list(self.busy), timeout):
            try:
                got += connection.recv()
            except (EOFError, OSError) as error:
                raise WorkerFailed("internal error: a worker of the explorer ended without its answer") from error
            del self.busy[connection]
            self.idle.append(connection)
        self.answered += len(got)
        self._dispatch()
        return got

    def stop(self):
        """Ends every worker, and with them their runs: lets them all go,
        then waits for each."""
        for _, connection in self.workers:
            connection.close()
        for pid, _ in self.workers:
            os.waitpid(pid, 0)
        self.workers, self.idle, self.busy, self.ready, self.forming, self.held = [], [], {}, [], {}, 0
