"""Runs of one program on every core: a pool of worker processes, each
running the program under the schedules it is sent (outcome.run_once) and
sending back what came of each.

Each worker is a process group of its own, with the programs it runs: the
terminal's Ctrl-C reaches the explorer alone, which decides what to do,
and stops the workers with SIGTERM. A worker that is stopped between runs
ends at once; one that is running a program ends that program (SIGTERM to
its group, which it then ignores itself), lets the run clean up after
itself, its folder removed, and ends. No program is left running, and no
folder is left behind."""

import multiprocessing
import multiprocessing.connection
import os
import signal

from ..errors import ToolError
from .outcome import run_once


class WorkerFailed(ToolError):
    """A worker that ended without an answer: a fault of the explorer's own."""


# A worker's state, for its SIGTERM: whether it is in a run (from taking a
# task to the run's folder removed), and whether it was told to stop.
_in_a_run = False
_stopping = False


def _stop(number, frame):
    global _stopping
    _stopping = True
    if not _in_a_run:
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # before the group's SIGTERM, which ends the program alone
    os.killpg(0, signal.SIGTERM)


def _work(connection, command, time_limit, bound):
    """A worker's life: runs until it is sent None, or stopped."""
    global _in_a_run
    os.setpgid(0, 0)
    signal.signal(signal.SIGINT, lambda number, frame: None)  # a handler, not SIG_IGN, which a program would inherit
    signal.signal(signal.SIGTERM, _stop)
    try:
        while not _stopping:
            task = connection.recv()
            if task is None:
                return
            number, value = task
            _in_a_run = True
            try:
                answer = ("ran",) + run_once(command, value, time_limit, bound)
            except ToolError as error:
                answer = ("failed", str(error), error.status)
            finally:
                _in_a_run = False
            if _stopping:
                return
            connection.send((number, answer))
    except (EOFError, OSError, SystemExit):
        return


class Pool:
    """jobs worker processes for command. submit(number, value) sends a run
    to an idle worker; answers(timeout) waits for answers, each (number,
    ("ran", Outcome, choices)) or (number, ("failed", message, status)):
    a run that could not be made or read (ToolError)."""

    def __init__(self, command, time_limit, bound, jobs):
        context = multiprocessing.get_context("fork")
        self.idle = []
        self.busy = {}  # connection -> the process
        self.processes = []
        try:
            for _ in range(jobs):
                ours, theirs = context.Pipe()
                process = context.Process(target=_work, args=(theirs, command, time_limit, bound), daemon=True)
                process.start()
                theirs.close()
                self.processes.append((process, ours))
                self.idle.append(ours)
        except BaseException:
            self.stop()
            raise

    def has_idle(self):
        return bool(self.idle)

    def running(self):
        return len(self.busy)

    def submit(self, number, value):
        connection = self.idle.pop()
        connection.send((number, value))
        self.busy[connection] = True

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
        """Ends every worker: the idle ones are told to, the busy ones
        stopped (their programs too). Waits for them all."""
        for process, connection in self.processes:
            if connection in self.busy:
                if process.is_alive():
                    process.terminate()
            else:
                try:
                    connection.send(None)
                except OSError:
                    process.terminate()
        for process, connection in self.processes:
            process.join()
            connection.close()
        self.processes, self.idle, self.busy = [], [], {}
