"""The explorer's report as JSON (--json), for a course's autograder or a
CI job: the same facts as the text report, named. Its schema is in
velkthread-view(1); a field is added, never changed in meaning."""

import json
import time

from . import data_races
from .failures import described
from .repeatable import check_findings
from .report import status
from .schedules import Schedule

FORMAT = 1


def _text(text):
    return {"lines": [line.decode("utf-8", errors="backslashreplace") for line in text.lines],
            "line_count": text.line_count, "bytes": text.size, "ends_with_line_end": text.ends,
            "blake2b": text.digest.hex()}


def _outcome(number, found, context):
    (kind, value), waitall, error = found.key.outcome
    result = found.checks[0] if found.checks else found.result
    entry = {
        "number": number,
        "first_in_first_out": found.fifo,
        "fails": found.failing,
        "reasons": found.reasons,
        "ending": {"kind": kind, "value": value},
        "waitall": list(waitall),
        "library_error": error,
        "described": described(found.key.outcome),
        "schedules": found.count,
        "variants": len(found.variants) + found.more_variants,
        **_schedule_fields(found),
        "shrunk_from": ({"deviations": found.shrunk_from.count, "schedule": found.shrunk_from.value}
                        if found.shrunk_from is not None else None),
        "shrink_replays": found.shrink_runs,
        "not_repeatable": [{"what": what, "lines": shown} for what, shown in check_findings(found,
                                                                                           context.findings.rules)],
        "output": _text(result.output),
        "standard_error": _text(result.errors),
        "first_found_after": {"runs": found.first_at[0], "seconds": round(found.first_at[1], 3)},
    }
    return entry


def _schedule_fields(found):
    """What an outcome's and a race's entries say of the simplest schedule
    that gave it."""
    schedule = found.best
    return {
        "schedule": schedule.value if isinstance(schedule, Schedule) else schedule,
        "deviations": schedule.count if isinstance(schedule, Schedule) else None,
        "found_by": {"strategy": found.origin[2], "schedule": found.origin[3], "in_words": found.origin[4]},
        "where_it_leaves_first_in_first_out": [{"choice": index + 1, "sentence": sentence}
                                               for index, sentence in (found.explanation or ())],
    }


def _race(number, found):
    race = found.race
    return {
        "number": number,
        "kind": race.kind,
        "location": race.location,
        "accesses": [{"op": op, "previous": previous, "thread": thread, "where": where, "function": function}
                     for op, previous, thread, where, function in race.accesses],
        "lines": list(race.lines),
        "first_in_first_out": found.fifo,
        "schedules": found.count,
        **_schedule_fields(found),
        "not_repeatable": [{"what": what, "lines": shown} for what, shown in data_races.repeated(found)],
        "first_found_after": {"runs": found.first_at[0], "seconds": round(found.first_at[1], 3)},
    }


def report(context):
    findings, search = context.findings, context.search
    failure = None
    if findings.failure is not None:
        value, message, _ = findings.failure
        failure = {"schedule": value, "message": message}
    not_repeatable = None
    if findings.not_repeatable is not None:
        error = findings.not_repeatable
        not_repeatable = {"schedule": error.value, "what": [{"what": what, "lines": shown} for what, shown in error.what]}
    document = {
        "format": FORMAT,
        "program": list(context.command),
        "exit_status": status(context) if findings.failure is None else 2,
        "verdict": ("not repeatable" if not_repeatable else "cannot run" if failure else
                    "fails" if findings.all_failing() else "every schedule passes" if search.complete else
                    "no failure found"),
        "complete": search.complete,
        "runs": findings.runs,
        "schedules": findings.schedules,
        "seconds": round(time.monotonic() - findings.started, 3),
        "stopped": findings.stopped if findings.stopped not in ("failed", "not repeatable") else None,
        "step_limit": context.steps,
        "time_limit": context.time_limit,
        "strategies": [strategy.as_json() for strategy in search.strategies],
        "output_varies": ([{"what": what, "lines": shown} for what, shown in findings.output_varies]
                          if findings.output_varies else None),
        "not_repeatable": not_repeatable,
        "cannot_run": failure,
        "outcomes": [_outcome(number, found, context) for number, found in enumerate(findings.outcomes(), start=1)],
        "other_outcome_runs": findings.other_outcomes,
        "race_detector": ({"checked": findings.detector.checked, "why_not": findings.detector.why}
                          if findings.detector is not None else None),
        "data_races": [_race(number, found) for number, found in
                       enumerate(findings.race_outcomes(), start=len(findings.found) + 1)],
    }
    return json.dumps(document, indent=2) + "\n"
