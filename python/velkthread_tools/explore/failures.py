"""What makes a run a failure, and which runs are one outcome.

A run fails when it exits with a status other than 0 (or than those the
user accepts), is killed by a signal, is ended by the library for misuse,
ends in a deadlock (a thread_waitall that returned -1: threads were left,
none of them ready), or does not end within the step limit or the time
limit. What it prints does not make it fail: runs that differ only there
are variants of one outcome, since a program's threads may print in any
order without being wrong. What it prints decides only when the user says
so: --output-matters (a run fails unless it prints exactly what
first-in first-out order prints) or --accept-output FILE (a run fails
unless its own output is one of those files), as jcstress lets a test
name its acceptable results.

An outcome is a Key: the run's Outcome (outcome.py), and what it printed
where that decides (else None). One bug, one failing outcome, whatever its
variants print.
"""

import signal
from collections import namedtuple

from ..names import printable

Key = namedtuple("Key", "outcome printed")


class Rules:
    """statuses: the exit statuses that are no failure; outputs: the Texts
    of the outputs accepted (None: any); output_matters: whether a run
    must print what first-in first-out order prints (its output and
    standard error); expected: those, once first-in first-out order ran."""

    def __init__(self, statuses=(0,), outputs=None, output_matters=False):
        self.statuses = frozenset(statuses)
        self.outputs = outputs
        self.output_matters = output_matters
        self.expected = None

    def key(self, result):
        if self.output_matters:
            return Key(result.outcome, (result.output, result.errors))
        if self.outputs is not None:
            return Key(result.outcome, (result.output, None))
        return Key(result.outcome, None)

    def reasons(self, key):
        """Why an outcome fails, each in words; none when it does not."""
        ending, waitall, error = key.outcome
        reasons = []
        kind, value = ending
        if error is not None:
            reasons.append(f"the library ended it: {printable(error)}")
        elif kind == "steps":
            reasons.append(f"it did not end within {value:,} steps")
        elif kind == "time":
            reasons.append(f"it did not end within {value:g} s")
        elif kind == "signal":
            reasons.append(f"it was killed by {signal_name(value)}")
        elif value not in self.statuses:
            reasons.append(f"it exited with status {value}")
        if -1 in waitall:
            reasons.append("thread_waitall returned -1: threads were left, none of them ready (a deadlock)")
        if key.printed is not None:
            output, errors = key.printed
            if self.outputs is not None and output not in self.outputs:
                reasons.append("its output is none of those accepted")
            elif self.output_matters and self.expected is not None and key.printed != self.expected:
                reasons.append("what it printed is not what first-in first-out order prints")
        return reasons


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def described(outcome):
    """How a run ended, in words: "thread_waitall returned 0; exit status 1"."""
    (kind, value), waitall, error = outcome
    if kind == "time":
        return f"did not end within {value:g} s, and was stopped"
    if waitall:
        said = "thread_waitall returned " + ", then ".join(map(str, waitall))
    else:
        said = "thread_waitall never returned"
    if kind == "steps":
        return f"{said}; did not end within {value:,} steps, and the library ended it"
    if error is not None:
        said += f"; the library ended it: {printable(error)}"
    return said + (f"; exit status {value}" if kind == "status" else f"; killed by {signal_name(value)}")
