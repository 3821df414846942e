"""Runs made by forking, in a worker: the program started once as its own
fork server (lib/forks.h), parked in thread_libinit, and each run a fork
of it; the schedules that branch from one run (siblings: one more
deviation each, after its own) made by forking that run where they
branch, so that each runs only its own suffix.

A job is one run, or a run and the children it makes (a Group). The
server, and a run making children, reply as each process starts and
ends; this side holds each to the time limit, reads each child's record
and files as a Result (outcome.result_of), and removes them. A child the
run could not make (the program had processes of its own then, or the run
did not reach its choice), or that was left when a run was stopped, is
run alone, a job of its own. A program that cannot be served (it does
not reach thread_libinit, runs on more kernel threads, or has processes
of its own by then) is run afresh for every run, as without forks.

Every process of a job is below the worker, a keeper (contain.py), so it
ends with the worker whatever ends it; each also ends with the process
that made it, and the server with the worker."""

import os
import signal
import struct
import subprocess
import time

from .. import contain
from ..errors import ToolError
from ..view.run import FORK_SERVER_VARIABLE, GRACE, VARIABLES
from .outcome import named, read_whole, result_of, stopped

# The messages of lib/forks.cpp: a job's head, and a reply.
JOB = struct.Struct("<IIQQII")
CHILD = struct.Struct("<II")
REPLY = struct.Struct("<IIQq")
JOB_MAGIC = 0x316A6F62
NO_STEP_LIMIT = (1 << 64) - 1
READY, REFUSED, STARTED, ENDED, SKIPPED, BECAME = 1, 2, 3, 4, 5, 6

# The dynamic linker binds the server's functions at its start, so that no
# run binds them again after its fork, unless the user set the variable
# (lib/forks.cpp takes it out before the program's run).
BIND_NOW = "LD_BIND_NOW"
EXPLORERS_BIND_NOW = "velkthread-fork-server"

# The files of a job's process, as lib/forks.cpp names them.
KINDS = ("out", "err", "rec")


class Server:
    """The program (command, a list) as its own fork server, its files in
    folder; started by start(), which says whether it serves."""

    def __init__(self, command, folder):
        self.command = command
        self.folder = folder
        self.process = None
        self.requests = self.replies = None
        self.jobs = 0
        self._unread = b""

    def start(self, time_limit):
        """Starts the server: whether it serves (within time_limit)."""
        requests_read, self.requests = os.pipe()
        self.replies, replies_written = os.pipe()
        environment = {name: value for name, value in os.environ.items() if name not in VARIABLES}
        environment[FORK_SERVER_VARIABLE] = f"{requests_read},{replies_written},{self.folder}"
        environment.setdefault(BIND_NOW, EXPLORERS_BIND_NOW)
        try:
            with open(self._path("server", "out"), "w+b") as output, \
                    open(self._path("server", "err"), "w+b") as errors:
                self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=output,
                                                stderr=errors, env=environment,
                                                pass_fds=(requests_read, replies_written))
        except OSError:
            return self._refused()
        finally:
            os.close(requests_read)
            os.close(replies_written)
        deadline = time.monotonic() + time_limit
        while True:
            replies = self._replies(deadline - time.monotonic())
            if replies is None or any(kind != READY for kind, _, _, _ in replies):
                return self._refused()  # it ended, or will not serve, or takes too long to start
            if replies:
                return True

    def _refused(self):
        self.stop()
        return False

    def _path(self, job, kind):
        return os.path.join(self.folder, f"{job}.{kind}")

    def files(self, job, leaf):
        """The paths of process `leaf`'s output, errors and record in job."""
        return tuple(f"{self.folder}/{job}.{leaf}.{kind}" for kind in KINDS)

    def _replies(self, seconds):
        """The replies within seconds, [(kind, leaf, job, value)]: [] when
        none came; None once the server's end of them has ended."""
        if not contain.wait_for(self.replies, max(seconds, 0)):
            return []
        data = os.read(self.replies, REPLY.size * 256)
        if not data:
            return None
        data, self._unread = self._unread + data, b""
        whole = len(data) - len(data) % REPLY.size
        self._unread = data[whole:]
        return [REPLY.unpack_from(data, at) for at in range(0, whole, REPLY.size)]

    def run(self, value, steps, children, time_limit):
        """Job: the run under value (VELKTHREAD_SCHEDULE's) and steps, and
        the children it makes ([(choice index, position)], in order). Its
        number, and what came of each process: {leaf: ("ended", wait
        status, whether it was stopped at the time limit) or ("skipped",
        why)}; a child missing was not made."""
        self.jobs += 1
        job = self.jobs
        schedule = value.encode()
        head = JOB.pack(JOB_MAGIC, len(schedule), job, NO_STEP_LIMIT if steps is None else steps, len(children), 0)
        self._write(head + schedule + b"".join(CHILD.pack(index, position) for index, position in children))
        came = {}
        clock = _Clock(time_limit)
        while True:
            replies = self._replies(clock.left())
            if replies is None:
                raise ToolError("internal error: the program's fork server ended")
            for kind, leaf, of_job, number in replies:
                if of_job != job:
                    continue
                if kind == STARTED:
                    clock.started(leaf, number)
                elif kind == BECAME:
                    clock.became(leaf, number)
                elif kind == ENDED:
                    came[clock.run_as if leaf == 0 else leaf] = ("ended", number, clock.ended(leaf))
                    if leaf == 0:
                        return job, came
                elif kind == SKIPPED:
                    came[leaf] = ("skipped", number)
            clock.enforce()

    def _write(self, data):
        try:
            while data:
                data = data[os.write(self.requests, data):]
        except OSError as error:
            raise ToolError("internal error: the program's fork server ended before its job") from error

    def stop(self):
        """Ends the server (and so whatever it runs), and waits for it."""
        for descriptor in (self.requests, self.replies):
            if descriptor is not None:
                os.close(descriptor)
        self.requests = self.replies = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            self.process = None


class _Clock:
    """The time limit of a job's processes: a child's own run, from its
    start to its end, and the run that makes them, for its time between
    them; the one under way is stopped as a plain run would be (SIGTERM,
    then after GRACE seconds SIGKILL)."""

    def __init__(self, limit):
        self.limit = limit
        self.pid = None
        self.leaf = None
        self.used = 0.0  # by the run that makes the children, before its turn under way
        self.since = time.monotonic()
        self.stopped = set()
        self.terminated = None  # when the process under way was asked to stop
        self.root = None
        self.run_as = 0  # the child the run went on as, once it has (0 till then)

    def started(self, leaf, pid):
        """Process leaf has started. (The run's own start may be told after
        its first child's: the server and the run reply apart.)"""
        now = time.monotonic()
        if leaf == 0:
            self.root = pid
            if self.leaf is None:
                self.leaf, self.pid = 0, pid  # its time counts from the job's start
            return
        self.used += now - self.since
        self.leaf, self.pid, self.since, self.terminated = leaf, pid, now, None

    def became(self, leaf, pid):
        """The run goes on as child leaf, its last, timed from now: unless
        it was asked to stop, when that child is not made (its own run,
        which it was not, ends as the run does)."""
        if 0 in self.stopped:
            return
        now = time.monotonic()
        self.used += now - self.since
        self.leaf, self.pid, self.since, self.terminated, self.run_as = leaf, pid, now, None, leaf

    def ended(self, leaf):
        """Process leaf has ended (0: the run, or the child it went on as):
        whether it was stopped."""
        if leaf != 0:
            self.leaf, self.pid, self.since, self.terminated = 0, self.root, time.monotonic(), None
        return (self.run_as if leaf == 0 else leaf) in self.stopped

    def _deadline(self):
        if self.pid is None:
            return time.monotonic() + self.limit
        if self.terminated is not None:
            return self.terminated + GRACE
        return self.since + self.limit - (self.used if self.leaf == 0 else 0.0)

    def left(self):
        return self._deadline() - time.monotonic()

    def enforce(self):
        if self.pid is None or self.left() > 0:
            return
        self.stopped.add(self.leaf)
        number = signal.SIGTERM if self.terminated is None else signal.SIGKILL
        if self.terminated is None:
            self.terminated = time.monotonic()
        try:
            os.kill(self.pid, number)
        except ProcessLookupError:
            pass


class Group:
    """Requests made by one job: parent (the value of the run that makes
    them, or None for a request run alone) and, for each request, the
    choice it makes instead (index, position)."""

    __slots__ = ("parent", "members")

    def __init__(self, parent):
        self.parent = parent
        self.members = []  # (number, Request, (index, position))


def run_group(server, group, time_limit):
    """The answers of a Group's requests, [(number, answer)] as a worker
    sends them: each ("ran", *Result) or ("failed", message, status)."""
    if group.parent is None:
        (number, request, _), = group.members
        return [(number, _run_alone(server, request, time_limit))]
    members = sorted(group.members, key=lambda member: member[2])
    job, came = server.run(group.parent, members[0][1].steps, [member[2] for member in members], time_limit)
    answers = []
    alone = []
    try:
        for leaf, (number, request, _) in enumerate(members, 1):
            what = came.get(leaf)
            if what is None or what[0] == "skipped":
                alone.append((number, request))
                continue
            answers.append((number, _answer(server, job, leaf, request, what, time_limit)))
    finally:
        _remove(server, job, range(len(members) + 1))
    return answers + [(number, _run_alone(server, request, time_limit)) for number, request in alone]


def _run_alone(server, request, time_limit):
    job, came = server.run(request.schedule, request.steps, [], time_limit)
    try:
        return _answer(server, job, 0, request, came[0], time_limit)
    finally:
        _remove(server, job, (0,))


def _answer(server, job, leaf, request, what, time_limit):
    _, status, was_stopped = what
    output, errors, record = server.files(job, leaf)
    try:
        if was_stopped:  # stopped before it made its files, perhaps
            return ("ran",) + stopped(time_limit, errors if os.path.exists(errors) else os.devnull,
                                      _bytes_or_none(record))
        try:
            data = _bytes_of(record)
        except OSError as error:
            raise ToolError(f"{named(request.schedule)}: the run left no record ({error.strerror})") from error
        return ("ran",) + result_of(data, named(request.schedule), output, errors, os.waitstatus_to_exitcode(status),
                                    request.steps)
    except ToolError as error:
        return ("failed", str(error), error.status)


def _bytes_of(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return read_whole(descriptor, os.fstat(descriptor).st_size)
    finally:
        os.close(descriptor)


def _bytes_or_none(path):
    try:
        return _bytes_of(path)
    except OSError:
        return b""


def _remove(server, job, leaves):
    for leaf in leaves:
        for path in server.files(job, leaf):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
