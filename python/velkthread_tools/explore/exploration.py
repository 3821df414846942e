"""The loop that runs a source of Tasks (a strategy, the search, a shrink,
the checks) on the pool of workers: as many runs at once as there are
workers, each Result handed back to the source that asked for it, until
the source has nothing more, a budget is spent, or a run shows that the
exploration cannot go on (a run that could not be made, a program that
does not run the same way twice). Nothing found is lost when it stops: it
stops starting runs, and waits for those under way."""

import json
import sys
import time

from ..errors import ToolError
from ..names import printable
from .outcome import Request, Result
from .strategy import WAIT, NotRepeatable

# Progress: not before this many seconds, then as often as this.
PROGRESS_AFTER, PROGRESS_EVERY = 1.0, 0.25


class Budget:
    """runs: the most runs (None: no bound); deadline: the time.monotonic()
    after which no run starts (None: none); said: how the report names
    each ("--max-runs 100")."""

    def __init__(self, runs=None, deadline=None, said_runs="", said_time=""):
        self.runs = runs
        self.deadline = deadline
        self.said_runs = said_runs
        self.said_time = said_time

    def spent(self, runs):
        """Why no more run may start (in words), or None."""
        if self.runs is not None and runs >= self.runs:
            return f"by {self.said_runs}"
        if self.deadline is not None and time.monotonic() >= self.deadline:
            return f"by {self.said_time}"
        return None


class Exploration:
    """pool: the workers (workers.Pool); steps: the step limit of every
    run; findings: the Findings the runs are counted in; listing: a file
    each run is written to as a line of JSON (--list-runs), or None."""

    def __init__(self, pool, steps, findings, listing=None):
        self.pool = pool
        self.steps = steps
        self.findings = findings
        self.listing = listing
        self.progress = _Progress(findings)
        self._numbers = 0

    def run(self, source, budget=None, on_found=None):
        """Runs source's Tasks; each owned one's Result goes into the
        findings, and its Found to on_found, which returns why the
        exploration is to stop (or None). Returns why it stopped before
        source was done, or None."""
        tasks = {}
        stopped = None
        findings = self.findings
        while True:
            while stopped is None and self.pool.has_idle():
                if budget is not None and getattr(source, "budgeted", True):
                    stopped = budget.spent(findings.runs)
                    if stopped is not None:
                        break
                task = source.next()
                if task is None or task is WAIT:
                    self.pool.flush()  # no sibling comes before these answer
                    break
                number = self._numbers
                self._numbers += 1
                tasks[number] = task
                fresh = task.explain or getattr(task.strategy, "FRESH", False)
                self.pool.submit(number, Request(task.value, self.steps, task.explain, fresh))
                findings.runs += 1
            if stopped is not None:
                self.pool.flush()
            if not self.pool.running():
                return stopped
            for number, answer in self.pool.answers(PROGRESS_EVERY):
                task = tasks.pop(number)
                findings.answered += 1
                if answer[0] == "failed":
                    if findings.failure is None:
                        findings.failure = (task.value, answer[1], answer[2])
                    stopped = stopped or "failed"
                    continue
                if stopped in ("failed", "not repeatable"):
                    continue
                result = Result._make(answer[1:])
                if self.listing is not None:
                    self._list(task, result)
                # Counted before its source sees it: a run that shows the
                # program is not repeatable still ran.
                found = findings.add(task, result) if task.owned else None
                try:
                    source.record(task, result)
                except NotRepeatable as error:
                    findings.not_repeatable = error
                    stopped = "not repeatable"
                    continue
                if found is not None and on_found is not None and stopped is None:
                    stopped = on_found(found)
            self.progress.show(self.pool.running())

    def _list(self, task, result):
        key = self.findings.rules.key(result)
        line = {"strategy": task.strategy.NAME, "schedule": task.value, "counted": task.owned,
                "ending": list(result.outcome.ending), "waitall": list(result.outcome.waitall),
                "fails": bool(self.findings.rules.reasons(key))}
        try:
            self.listing.write(json.dumps(line) + "\n")
        except OSError as error:
            raise ToolError(f"cannot write the list of runs: {error.strerror}") from error


class _Progress:
    """A line on standard error, when it is a terminal, rewritten as the
    exploration goes: runs made, under way, outcomes and failing ones so
    far."""

    shown = False

    def __init__(self, findings):
        self.findings = findings
        self.last = 0.0
        try:
            self.terminal = sys.stderr.isatty()
        except (AttributeError, ValueError):
            self.terminal = False

    def show(self, running):
        now = time.monotonic()
        findings = self.findings
        if (not self.terminal or now - findings.started < PROGRESS_AFTER or now - self.last < PROGRESS_EVERY):
            return
        self.last = now
        failing = len(findings.all_failing())
        outcomes = len(findings.found) + len(findings.races)
        text = (f"explore: {findings.runs:,} runs, {running} under way, {outcomes} "
                f"outcome{'s' if outcomes != 1 else ''} ({failing} failing), "
                f"{now - findings.started:.0f} s")
        try:
            sys.stderr.write("\r\033[K" + printable(text))
            sys.stderr.flush()
            _Progress.shown = True
        except (OSError, ValueError):
            self.terminal = False

    @staticmethod
    def clear():
        if _Progress.shown:
            try:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
            _Progress.shown = False
