"""The explorer's report: how far the exploration went, then each outcome
once, first-in first-out order's first, with what the program did, how
many schedules gave it, the shortest of them as a VELKTHREAD_SCHEDULE
assignment that reproduces the run byte for byte, and the commands that
show that run."""

import shlex
import signal
import textwrap

from ..names import printable, printable_bytes
from .schedules import Schedule

# The width the report's sentences are wrapped to (never a program's text).
WIDTH = 78

# The most lines of an outcome's output or standard error shown.
MAX_LINES = 20

DEVIATION = "a deviation: a choice of any ready context but the oldest"


def _plural(count, word, words=None):
    return f"{count} {word if count == 1 else (words or word + 's')}"


def _command_line(words):
    return printable(shlex.join(words))


def header(program, search, findings, how):
    """The lines that say what was explored. how: "exhaustive" (with
    search.bound) or "random" (with search's count and seed)."""
    lines = [f"{_plural(findings.runs, 'schedule')} run."]
    if how.kind == "random":
        lines.append(f"First-in first-out order, then random schedules random:{how.seed} to "
                     f"random:{how.seed + how.count - 1}; {_plural(findings.distinct, 'distinct schedule')}.")
    elif findings.stopped is None:
        within = (f"Every schedule within {_plural(search.bound, 'deviation')} from first-in first-out order "
                  f"({DEVIATION})")
        if search.cut == 0 and search.unexpanded == 0:
            lines.append(f"{within}: the bound left none out, so these are all of the program's schedules.")
        elif search.cut:
            lines.append(f"{within}; the bound left out at least {search.cut} more "
                         f"(--deviations {search.bound + 1} explores further).")
        else:
            lines.append(f"{within}.")
        if search.unexpanded:
            lines.append(f"{_plural(search.unexpanded, 'run')} did not end, so the schedules that follow "
                         f"{'its' if search.unexpanded == 1 else 'their'} choices were not explored.")
    else:
        lines.append(f"Schedules within {_plural(search.bound, 'deviation')} from first-in first-out order "
                     f"({DEVIATION}), depth first.")
    if findings.stopped is not None:
        waiting = len(search)
        more = "" if not waiting else (f"; {waiting} more were waiting" if how.kind == "random" else
                                       f"; at least {waiting} more were waiting")
        lines.append(f"Stopped {findings.stopped}{more}.")
    # The command line is not wrapped: it is one to copy.
    return [f"Explored {_command_line(program)}:"] + _wrapped(lines + _outcome_count(findings))


def _wrapped(sentences):
    return [line for sentence in sentences for line in textwrap.wrap(sentence, WIDTH, break_long_words=False,
                                                                     break_on_hyphens=False)]


def _outcome_count(findings):
    lines = []
    hidden = len(findings.found) - (1 if any(f.fifo for f in findings.found.values()) else 0)
    counted = _plural(len(findings.found), "outcome")
    if not findings.found:
        lines.append("No run ended before the exploration stopped.")
    elif hidden == 0:
        lines.append(f"{counted}: every schedule gave what first-in first-out order gives.")
    else:
        lines.append(f"{counted}: {hidden} that first-in first-out order does not give.")
    return lines


def outcome_lines(number, found, program, drawn_by):
    """The lines of one outcome. drawn_by: the viewer's subcommands that
    run a program under a schedule and show the run."""
    lines = [""]
    if found.fifo:
        others = f"and {_plural(found.count - 1, 'other schedule')}" if found.count > 1 else "alone"
        lines.append(f"Outcome {number}, given by first-in first-out order {others}:")
    else:
        shortest = found.shortest
        which = (f"the shortest, with {_plural(shortest.deviations, 'deviation')}" if isinstance(shortest, Schedule)
                 else "the first")
        lines.append(f"Outcome {number}, given by {_plural(found.count, 'schedule')}; {which}: "
                     f"VELKTHREAD_SCHEDULE={printable(shortest.value)}")
    outcome = found.outcome
    if outcome.ending[0] == "did not end":
        lines.append(f"  The run did not end within {outcome.ending[1]:g} s, and was stopped.")
    else:
        lines += _text("output", outcome.output)
        lines += _text("standard error", outcome.errors)
        if outcome.error is not None:
            lines.append(f"  The library ended it: {printable(outcome.error)}")
        lines.append(f"  {_waitall(outcome.waitall)}; {_ending(outcome.ending)}.")
    if not found.fifo:
        value = found.shortest.value
        # A run that does not end is stopped as the explorer stopped it.
        stop = f" --time-limit {outcome.ending[1]:g}" if outcome.ending[0] == "did not end" else ""
        lines.append(f"  Run it:   VELKTHREAD_SCHEDULE={printable(value)} {_command_line(program)}")
        for index, name in enumerate(drawn_by):
            to = {"svg": f" --to outcome-{number}.svg", "html": f" --to outcome-{number}.html"}.get(name, "")
            lines.append(f"  {'See it:' if index == 0 else '':<8}  velkthread-view {name} --schedule "
                         f"{printable(shlex.quote(value))}{stop}{to} -- {_command_line(program)}")
    return lines


def _text(what, data):
    if not data:
        return [f"  {what}: none"] if what == "output" else []
    lines = data.split(b"\n")
    last = lines.pop()
    shown = [f"    {printable_bytes(line)}" for line in lines]
    if last:
        shown.append(f"    {printable_bytes(last)}   (no line end)")
    if len(shown) > MAX_LINES:
        shown = shown[:MAX_LINES] + [f"    ... ({len(shown) - MAX_LINES} more lines)"]
    return [f"  {what}:"] + shown


def _waitall(results):
    if not results:
        return "thread_waitall never returned"
    return "thread_waitall returned " + ", then ".join(map(str, results))


def _ending(ending):
    kind, value = ending
    if kind == "status":
        return f"exit status {value}"
    try:
        name = signal.Signals(value).name
    except ValueError:
        name = f"signal {value}"
    return f"killed by {name}"
