"""Nothing a tool starts outlives it: the programs it runs are run by
keepers, processes that end every process their runs started, and end
themselves once the tool is gone, whatever ended it.

A keeper (a worker of the explorer, or the process a viewer's subcommand
starts for its one run) is a fork of the tool that is:
  - a child subreaper (PR_SET_CHILD_SUBREAPER): a process that its program
    leaves behind, a child or a daemon after its double fork and setsid,
    becomes the keeper's child when its parent ends, so that everything a
    run started is below the keeper, and found there through /proc;
  - tied to the tool by its lifeline, its end of a socket pair whose other
    end the tool alone holds: when the tool ends, SIGKILL included, or
    closes its end to let the keeper go, the lifeline ends, and the keeper
    stops its run, ends every process below it and ends;
  - in a process group of its own, with its programs, so that the
    terminal's Ctrl-C and a kill of the tool's job reach the tool alone,
    which decides what to do;
  - holding no descriptor of the tool's but standard error: a keeper that
    held another's lifeline would keep it from ending.
Each keeper guards its own runs, so no guardian stands between the tool and
its keepers: a process above them could only relay what each lifeline
already says. A lifeline rather than PR_SET_PDEATHSIG: its end is seen
wherever the keeper waits, beside its program's end, and the tool can let
a keeper go by closing it; a death signal would need a handler to do the
same, and comes when the thread that forked the keeper ends, not the tool.
A keeper keeps the tool's standard error to the end, so that whoever reads
it sees its end only once everything the tool started has ended.

A run may be a tree of processes (a program that forks at its choices):
all of it is below its keeper, which ends it with the run (end_below).

What this does not reach: a process that is no descendant, such as a
service the program asks another process to start.
"""

import ctypes
import multiprocessing
import os
import select
import shutil
import signal

from .errors import ToolError
from .names import printable

_PR_SET_CHILD_SUBREAPER = 36

# This process's lifeline (a descriptor), when it is a keeper.
_lifeline = None


class Abandoned(Exception):
    """The tool this keeper runs for has ended or let it go (its lifeline
    ended), or the keeper was told to stop (_ASKED_TO_STOP): its run is
    stopped and its processes ended."""


# The signals that tell a keeper to stop: those that tell the tool, and the
# hang-up the kernel sends a process group that the tool's end leaves
# orphaned while one of its programs is stopped.
_ASKED_TO_STOP = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


def _ignore_asks():
    """From now on this keeper is stopping: what stops it is not stopped
    again."""
    for asked in _ASKED_TO_STOP:
        signal.signal(asked, signal.SIG_IGN)


def _abandoned():
    _ignore_asks()
    return Abandoned()


def _abandon(number, frame):
    raise _abandoned()


def _subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def _hold_only(needed):
    """Leaves this process only the descriptors needed (and standard
    error); the others are put on /dev/null rather than closed: an object
    of the tool's that owns one (a connection to another keeper, a file)
    may still close its number when it is dropped, and a closed number
    could by then be a file of this keeper's."""
    null = os.open(os.devnull, os.O_RDWR)
    listed = {int(name) for name in os.listdir("/proc/self/fd")} | {0, 1}
    for descriptor in listed - set(needed) - {2, null}:
        os.dup2(null, descriptor, inheritable=descriptor < 2)
    if null > 2:
        os.close(null)


def start(lifeline, needed, body):
    """Forks a keeper whose lifeline is the descriptor lifeline, that holds
    the descriptors needed besides, and runs body(); returns its pid. Once
    body returns or raises, the keeper ends every process below it, and
    then itself (os._exit: nothing of the tool's is flushed or run twice)."""
    # Until the keeper leaves the tool's process group, a signal sent to the
    # group reaches it too, and would run the tool's handler there: blocked
    # across the fork, it is taken once the keeper has its own.
    asked = signal.pthread_sigmask(signal.SIG_BLOCK, _ASKED_TO_STOP)
    try:
        pid = os.fork()
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, asked)
        raise
    if pid != 0:
        signal.pthread_sigmask(signal.SIG_SETMASK, asked)
        return pid
    global _lifeline
    status = 70
    try:
        os.setpgid(0, 0)
        for number in _ASKED_TO_STOP:
            signal.signal(number, _abandon)
        signal.pthread_sigmask(signal.SIG_SETMASK, asked)
        _subreaper()
        _hold_only(set(needed) | {lifeline})
        _lifeline = lifeline
        body()
        status = 0
    except Abandoned:
        status = 0
    except Exception as error:  # a fault of the tool's own, said in one line; the tool says what it lost
        _say(f"internal error: {type(error).__name__}: {error}")
    finally:
        try:
            _ignore_asks()
            end_below()
        finally:
            os._exit(status)


def _say(text):
    try:
        os.write(2, printable(f"velkthread-view: {text}").encode("utf-8", errors="backslashreplace") + b"\n")
    except OSError:
        pass  # standard error is gone too: nothing can be said


def wait_for(descriptor, seconds):
    """Whether descriptor becomes readable within seconds (a pidfd: its
    process ends); raises Abandoned when this keeper's lifeline ends
    first."""
    poll = select.poll()
    poll.register(descriptor, select.POLLIN)
    if _lifeline is not None:
        poll.register(_lifeline, select.POLLIN)
    ready = dict(poll.poll(seconds * 1000))
    if descriptor in ready:
        return True
    if _lifeline in ready:
        raise _abandoned()
    return False


class Keeper:
    """What runs a program for this process: run(body) returns body()'s
    result, run by this process when it is a keeper itself, otherwise by a
    keeper started for it (holding the descriptors needed besides), while
    this process waits; a ToolError of body's is raised here. That keeper
    removes folder, the run's, if this process ends or is interrupted
    before it has taken the result (after that, the folder is this
    process's to remove); close() reaps it."""

    def __init__(self, needed=(), folder=None):
        self.needed = needed
        self.folder = folder
        self.connection = None
        self.pid = None

    def run(self, body):
        if _lifeline is not None:
            return body()
        self.connection, theirs = multiprocessing.Pipe()
        self.pid = start(theirs.fileno(), self.needed, lambda: _serve(theirs, body, self.folder))
        theirs.close()
        try:
            got = self.connection.recv()
        except (EOFError, OSError):
            got = ("failed", "internal error: the process that ran the program ended without saying how", 70)
        try:
            self.connection.send_bytes(_TAKEN)
        except OSError:
            pass  # it has ended: it has nothing left to remove
        self.close()
        if got[0] == "failed":
            raise ToolError(got[1], got[2])
        return got[1]

    def close(self):
        """Lets the keeper go, and waits for it to end its run (if it still
        runs) and end."""
        if self.connection is not None:
            self.connection.close()
            self.connection = None
        if self.pid is not None:
            os.waitpid(self.pid, 0)
            self.pid = None


# What the process a keeper runs for says once it has the result.
_TAKEN = b"taken"


def _serve(connection, body, folder):
    """A keeper's life for one run: runs body and sends what came of it.
    Unless the process it runs for says it has taken it, which it cannot
    once it has ended, the keeper removes folder (what body started has
    ended by then)."""
    taken = False
    try:
        try:
            result = ("done", body())
        except ToolError as error:
            result = ("failed", str(error), error.status)
        try:
            connection.send(result)
            taken = connection.recv_bytes() == _TAKEN
        except (EOFError, OSError):
            pass  # it has ended, or stopped waiting
    finally:
        _ignore_asks()
        if not taken and folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


def descendants():
    """The pids of every process below this one, from /proc (each entry's
    parent, in its stat)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # it ended while listed
        children.setdefault(int(fields[1]), []).append(int(name))
    found, unseen = [], [os.getpid()]
    while unseen:
        below = children.get(unseen.pop(), [])
        found += below
        unseen += below
    return found


def end_below():
    """Ends every process below this one, a child subreaper, and reaps
    them: returns when it has no child left, and so nothing below it (a
    process whose parent ends comes to it). Most runs leave nothing, and
    cost one waitpid. A process found is killed by its pid: that could
    name another only if it were reaped and the kernel, which hands out
    pids in turn, had gone round them all in between."""
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            return
        found = descendants()
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in found:
            try:
                os.waitpid(pid, 0)  # a child of this process, killed: it ends at once
            except ChildProcessError:
                pass  # one of another's, reaped by it, or by this process when its parent ends
