"""Whether a program runs the same way twice under the same schedule. It
must, for what its schedules do to be told: first-in first-out order runs
twice, and every schedule the report shows is run twice more (checks).
A difference is said in words, with the lines that show it."""

from ..names import printable, printable_bytes
from .failures import described
from .schedules import Schedule
from .strategy import WAIT, Task, plural

# The differing lines shown, at most.
SHOWN = 3


def differences(first, second):
    """What differs between two Results of one schedule, as sentences, each
    with the lines that show it: [] when nothing does. What each printed
    is compared whole, by its digest, and shown from its first lines."""
    found = []
    if first.outcome != second.outcome:
        found.append((f"it ended in two ways: {_ending(first)}, then {_ending(second)}", []))
    if first.choices != second.choices:
        found.append((f"it made other choices: {_choices(first)}, then {_choices(second)}", []))
    if first.detector.checked and {race.key for race in first.races} != {race.key for race in second.races}:
        found.append(("its reports of data races differed", [f"{_races(first)}, then {_races(second)}"]))
    for what, one, other in (("its output", first.output, second.output),
                             ("its standard error", first.errors, second.errors)):
        if one != other:
            found.append((f"{what} differed", _lines_apart(one, other)))
    return found


def _ending(result):
    return f"\"{described(result.outcome)}\""


def _races(result):
    return plural(len(result.races), "report") + "".join(f" ({' and '.join(race.key[1:])})" for race in result.races)


def _choices(result):
    return "none known" if result.choices is None else plural(len(result.choices), "choice")


def _lines_apart(one, other):
    """The first lines where two Texts differ, as far as their kept lines
    go; else a sentence of where they part."""
    lines = []
    for number in range(max(len(one.lines), len(other.lines))):
        a = one.lines[number] if number < len(one.lines) else None
        b = other.lines[number] if number < len(other.lines) else None
        if a != b:
            lines.append(f"line {number + 1}: {_shown(a)}")
            lines.append(f"{'':>{len(str(number + 1)) + 5}}then {_shown(b)}")
            if len(lines) >= 2 * SHOWN:
                break
    if not lines:
        lines.append(f"(the first {plural(len(one.lines), 'line')} are the same; {one.size:,} bytes, then "
                     f"{other.size:,})")
    return lines


def _shown(line):
    return "(no such line)" if line is None else printable_bytes(line)


class Checks:
    """Runs the schedule of each Found given twice more, the first run
    saying where it leaves first-in first-out order; sets found.checks and
    found.explanation."""

    NAME = "check"
    FRESH = True  # as a user's run of the schedule is: a process of its own from exec on
    complete = False

    def __init__(self, founds):
        self.tasks = []
        for found in founds:
            value = found.best.value if isinstance(found.best, Schedule) else found.best
            self.tasks += [Task(value, self, owned=False, node=found, explain=True),
                           Task(value, self, owned=False, node=found)]
        self.asked = self.answered = 0

    def next(self):
        if self.asked < len(self.tasks):
            self.asked += 1
            return self.tasks[self.asked - 1]
        return WAIT if self.answered < self.asked else None

    def record(self, task, result):
        self.answered += 1
        task.node.checks.append(result)
        if task.explain:
            task.node.explanation = result.explanation


def check_findings(found, rules):
    """What the two checks of found show: [] when both gave its outcome the
    same way; else the differences, in words, as differences() gives them."""
    if len(found.checks) < 2:
        return []
    first, second = found.checks
    apart = differences(first, second)
    for result in (first, second):
        if rules.key(result) != found.key and not any(what.startswith("it ended") for what, _ in apart):
            apart.insert(0, (f"run again under its schedule, it ended otherwise: {_ending(result)}", []))
            break
    return [(printable(what), lines) for what, lines in apart]
