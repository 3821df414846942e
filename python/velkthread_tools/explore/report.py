"""The explorer's report: the verdict first, and never "every schedule"
unless every schedule ran; what was run, strategy by strategy, each in its
own words; then each outcome once (first-in first-out order's first, then
the failing ones): why it fails, the simplest schedule found and what it
was shrunk from, where that schedule leaves first-in first-out order in
the program's own words, what the run printed, and the commands that run
it and show it."""

import os
import shlex
import textwrap
from collections import namedtuple

from ..names import printable, printable_bytes
from . import data_races
from .failures import described
from .repeatable import check_findings
from .schedules import FIFO, MOST_IN_ENVIRONMENT, Schedule
from .strategy import plural

# The width the report's sentences are wrapped to (never a program's text).
WIDTH = 78

# The most lines of an outcome's output or standard error shown.
MAX_LINES = 20

# The longest schedule a sentence names whole.
SHOWN_VALUE = 120

DEVIATION = ("a deviation: a choice of any ready context but the oldest, or a thread set aside at a library call "
             "where it could have kept the processor")

# What a report is made from: the program's command line as given; viewer,
# the command that ran the explorer, as the user ran it; drawn_by, the
# viewer's subcommands that show a run; the step and time limits of a
# run; the search and its findings.
Context = namedtuple("Context", "command viewer drawn_by steps time_limit search findings")


def command_line(words):
    return printable(shlex.join(words))


def _wrapped(sentence, indent="", lead=""):
    """A sentence wrapped to WIDTH: its lines indented by indent, the first
    after lead, the others two spaces further."""
    return textwrap.wrap(sentence, WIDTH, initial_indent=indent + lead, subsequent_indent=indent + "  ",
                         break_long_words=False, break_on_hyphens=False)


def status(context):
    """The exit status the findings call for: 2 when the program does not
    run the same way twice, 1 when a run failed (repeatably), else 0."""
    findings = context.findings
    if findings.not_repeatable is not None:
        return 2
    failing = findings.failing()
    if any(not check_findings(found, findings.rules) for found in failing):
        return 1
    if any(not data_races.repeated(found) for found in findings.races.values()):
        return 1
    return 2 if failing or findings.races else 0


def verdict(context):
    """The report's first sentence: whether a run failed, and whether every
    schedule of the program ran (runs count repeats: random and PCT runs
    may run a schedule twice)."""
    findings, search = context.findings, context.search
    if findings.not_repeatable is not None:
        error = findings.not_repeatable
        how = ("twice under first-in first-out order" if error.value == FIFO.value else
               f"again under VELKTHREAD_SCHEDULE={named(error.value)}")
        return (f"Not repeatable: run {how}, {error.what[0][0]}. What its schedules do cannot be told from what "
                "it does of its own, so it was not explored further.")
    failing = findings.all_failing()
    runs = plural(findings.schedules, "run")
    every = ""
    if search.complete:
        schedules = search.depth_first.runs + 1
        part = "" if search.part.parts == 1 else f" (of part {search.part.number} of {search.part.parts})"
        every = f"every one of the program's {plural(schedules, 'schedule')}{part} was run"
    if failing:
        given = sum(found.count for found in findings.failing()) + findings.race_runs
        by = "the one run" if findings.schedules == 1 else f"{given:,} of the {runs}"
        return f"{plural(len(failing), 'failing outcome')}, given by {by}" + (f": {every}." if every else ".")
    if every:
        more = "" if findings.schedules == schedules else f" ({runs})"
        return f"No run fails: {every}{more}."
    return f"No run fails of the {runs} made." if findings.schedules > 1 else "No run fails of the one made."


def lines(context):
    findings, search = context.findings, context.search
    out = [f"Explored {command_line(context.command)}:"]
    out += _wrapped(verdict(context))
    if findings.not_repeatable is not None:
        for _, shown in findings.not_repeatable.what:
            out += [f"    {line}" for line in shown]
    out.append("What was run:")
    for strategy in search.strategies if search.started else [search.fifo]:
        out += _wrapped(strategy.sentence(), "  ")
    out += _wrapped(f"({DEVIATION[0].upper()}{DEVIATION[1:]}.)")
    if findings.detector is not None:
        out += _wrapped(data_races.sentence(findings.detector))
    if findings.stopped not in (None, "failed", "not repeatable"):
        out += _wrapped(f"Stopped {findings.stopped}.")
    if findings.failure is not None:
        value, message, _ = findings.failure
        out += _wrapped(f"Stopped: a run could not be made, under VELKTHREAD_SCHEDULE={named(value)}:")
        out += [f"    {printable(line)}" for line in message.split("\n")]
    if search.fifo.results and search.fifo.results[0].outcome.ending[0] == "time":
        out += _wrapped("First-in first-out order did not end in time, so nothing else was run.")
    elif not search.complete and findings.not_repeatable is None:
        out += _wrapped("Not every schedule was run: a bug that needs more deviations, or that these runs "
                        "missed, may remain.")
    if findings.output_varies:
        out += _wrapped("Run twice under first-in first-out order, the program printed differently (it may "
                        "print an address, a time or a process number), so what it prints was not compared "
                        "between runs:")
        for what, shown in findings.output_varies:
            out.append(f"  {what}:")
            out += [f"    {line}" for line in shown]
    if findings.other_outcomes:
        out += _wrapped(f"{plural(findings.other_outcomes, 'run')} gave outcomes past the {len(findings.found)} "
                        "kept, and are not shown.")
    outcomes = findings.outcomes()
    for number, found in enumerate(outcomes, start=1):
        out += outcome_lines(number, found, context)
    for number, found in enumerate(findings.race_outcomes(), start=len(outcomes) + 1):
        out += race_lines(number, found, context)
    return out


def _variants(found, findings):
    if findings.output_varies:
        return " (what they printed varies from run to run)" if found.count > 1 else ""
    count = len(found.variants) + (1 if found.more_variants else 0)
    if count <= 1:
        return ""
    more = "more than " if found.more_variants else ""
    return f" (in {more}{plural(len(found.variants), 'variant')} of what they printed)"


def outcome_lines(number, found, context):
    """The lines of one outcome."""
    findings = context.findings
    heading = f"Outcome {number}"
    if found.fifo:
        heading += ", first-in first-out order's"
    heading += (", a failure" if found.failing else "") + f", given by {plural(found.count, 'run')}"
    out = [""] + _wrapped(heading + _variants(found, findings) + ":")
    if found.failing:
        out += _wrapped("; ".join(found.reasons) + ".", "  ", "Fails: ")
    lines_, value = _schedule_lines(number, found)
    out += lines_
    for what, shown in check_findings(found, findings.rules):
        out += _wrapped(f"Not repeatable: run twice more under this schedule, {what}.", "  ")
        out += [f"      {line}" for line in shown]
    result = found.checks[0] if found.checks else found.result
    if found.key.outcome.ending[0] != "time":  # what a run stopped would have printed is not known
        out += _text("output", result.output)
        out += _text("standard error", result.errors)
    out += _wrapped(described(found.key.outcome) + ".", "  ")
    if found.failing or not found.fifo:
        out += _commands(number, found.key.outcome.ending, value if not found.fifo else None, context)
    return out


def race_lines(number, found, context):
    """The lines of one report of the race detector's."""
    race = found.race
    heading = f"Outcome {number}, {'a ' + race.kind if race.kind == 'data race' else 'a report of ' + race.kind}"
    if found.fifo:
        heading += ", first-in first-out order's"
    out = [""] + _wrapped(f"{heading}, given by {plural(found.count, 'run')}:")
    out += _wrapped("; ".join(found.reasons) + ".", "  ", "Fails: ")
    out.append("  report:")
    out += [f"    {printable(line)}" for line in race.lines]
    lines_, value = _schedule_lines(number, found)
    out += lines_
    for what, shown in data_races.repeated(found):
        out += _wrapped(f"Not repeatable: run twice more under this schedule, {what}.", "  ")
    out += _commands(number, found.result.outcome.ending, value if not found.fifo else None, context)
    return out


def _schedule_lines(number, found):
    """The lines that give an outcome's simplest schedule, where it came
    from and where it leaves first-in first-out order (none for
    first-in first-out order's own outcome), and the schedule's value as
    the commands give it."""
    out = []
    schedule = found.best
    value = schedule.value if isinstance(schedule, Schedule) else schedule
    said = None
    if not found.fifo and len(value) > MOST_IN_ENVIRONMENT:
        value, said = _in_a_file(number, value)
    if not found.fifo:
        deviations = f", with {plural(schedule.count, 'deviation')}" if isinstance(schedule, Schedule) else ""
        out.append(f"  The simplest schedule found{deviations}: VELKTHREAD_SCHEDULE={printable(value)}")
        if said is not None:
            out += _wrapped(said, "  ")
        out += _wrapped(_origin(found), "  ")
        if found.explanation:
            out.append("  Where it leaves first-in first-out order:")
            runs = _runs(found.explanation)
            if len(runs) > MAX_LINES:
                runs, more = runs[:MAX_LINES], sum(1 for _ in found.explanation) - sum(
                    last - first + 1 if first is not None else 1 for first, last, _ in runs[:MAX_LINES])
            else:
                more = 0
            for first, last, sentence in runs:
                if first is None:
                    at = "at a choice the log no longer numbers"
                else:
                    at = f"at choice {first + 1}" if first == last else f"at choices {first + 1} to {last + 1}"
                out += _wrapped(f"{at}: {printable(sentence)}", "    ")
            if more:
                out.append(f"    ... ({plural(more, 'deviation')} more)")
    return out, value


def _runs(explanation):
    """The deviations said, those of one sentence at choices in a row as
    one: (first choice, last choice, sentence) each. A choice whose index
    the log lost (None) stands alone."""
    runs = []
    for index, sentence in explanation:
        if runs and index is not None and runs[-1][1] is not None and runs[-1][1] + 1 == index \
                and runs[-1][2] == sentence:
            runs[-1] = (runs[-1][0], index, sentence)
        else:
            runs.append((index, index, sentence))
    return runs


def _origin(found):
    """Where the schedule shown came from, and what shrinking did."""
    _, _, name, value, found_by = found.origin
    start = found.shrunk_from
    if start is not None:
        return (f"Shrunk from {plural(start.count, 'deviation')}, as {found_by} "
                f"({named(value)}) gave it, in {plural(found.shrink_runs, 'replay')}.")
    said = f"Found by {found_by}"
    if name not in ("depth-first", "replay"):
        said += f" ({named(value)})"
    if found.shrink_runs:
        said += f"; {plural(found.shrink_runs, 'replay')} found none simpler"
    return said + "."


def _text(what, text):
    if text.size == 0:
        return [f"  {what}: none"] if what == "output" else []
    shown = [f"    {printable_bytes(line)}" for line in text.lines[:MAX_LINES]]
    if text.line_count <= MAX_LINES and not text.ends:
        shown[-1] += "   (no line end)"
    if text.line_count > MAX_LINES:
        shown.append(f"    ... ({text.line_count - MAX_LINES:,} more lines)")
    return [f"  {what}:"] + shown


def named(value):
    """A schedule named in a sentence: whole up to SHOWN_VALUE characters
    (a list of positions can run to megabytes)."""
    if len(value) <= SHOWN_VALUE:
        return printable(value)
    return f"{printable(value[:SHOWN_VALUE])}... ({len(value):,} characters)"


def _in_a_file(number, value):
    """A schedule too long for the environment, given as the library's file
    form: its list written to outcome-NUMBER.schedule in the working
    directory, beside the pictures the See it lines write. The value to
    show, and a sentence that says so."""
    prefix, _, positions = value.partition(":")
    path = os.path.abspath(f"outcome-{number}.schedule")
    try:
        with open(path, "w", encoding="ascii") as file:
            file.write(positions + "\n")
    except OSError as error:
        return value, (f"Its schedule, {len(value):,} characters, is too long for the environment, and "
                       f"{printable(path)} could not be written to hold it: {error.strerror}.")
    return (f"{prefix}:@{path}", f"Its schedule, {len(value):,} characters, is too long for the environment: its "
            f"list is in {printable(path)}.")


def _commands(number, ending, value, context):
    """The lines that run the outcome's schedule and show it: the step or
    time limit it met passed on, so that the viewer's run stops too."""
    kind, limit = ending
    program = command_line(context.command)
    variables = []
    options = ""
    if kind == "steps":
        variables.append(f"VELKTHREAD_STEP_LIMIT={limit}")
        options += f" --steps {limit}"
    if kind == "time":
        options += f" --time-limit {limit:g}"
    if value is not None:
        variables.append(f"VELKTHREAD_SCHEDULE={printable(shlex.quote(value))}")
        options = f" --schedule {printable(shlex.quote(value))}" + options
    out = [f"  Run it:   {' '.join(variables + [program])}"]
    viewer = printable(shlex.quote(context.viewer))
    for index, name in enumerate(context.drawn_by):
        to = {"svg": f" --to outcome-{number}.svg", "html": f" --to outcome-{number}.html"}.get(name, "")
        out.append(f"  {'See it:' if index == 0 else '':<8}  {viewer} {name}{options}{to} -- {program}")
    return out
