"""velkthread-view explore and the race detector: on the race programs
(race_programs.c) built for it (the tsan and clang-tsan presets), each race
a run reports is a failing outcome of its own, once however many schedules
report it, and a program without one has none; built without it (the
default suite), the report says that data races are not checked.

Usage: explorer_test.py --bin DIR --scenarios DIR --source DIR [--compiler ID] [unittest arguments]

Every report is worked out whole from the trees of schedules that
tests/explore/exploring.py describes (a choice at each pick among more than
one ready context and at each set-aside point while a context is ready; a
pick just after a thread was set aside leaves it out):
  increment_without_yield and shared_before_create: two threads that make
    no library call, whose tree is the eight schedules of
    tests/explore/explore_test.py, all run within 3 deviations. Every one
    of increment_without_yield's has the race: its two increments are
    ordered by nothing whichever runs first, and each prints "counter is
    2". shared_before_create's are ordered by the threads' creation: none;
  acted_on_after_unlock (--deviations 1): first-in first-out order's
    choices are S0 (after the taker is made) S0 (the checker) P0
    (thread_waitall: taker, checker) S0 (the taker's thread_lock) S0 (its
    thread_unlock). Its five children: preempt:1 (the main thread set
    aside: the taker runs, then the main thread makes the checker, which
    finds the job taken; S1 S0 S0 S0, 3 children of its own); preempt:0,1
    (the taker, then the checker, then the main thread; S0 S1 P0 S0 S0 P0
    S0 S0, 6); preempt:0,0,1 (the checker first: it finds the job free and
    writes after its unlock, the taker writes after it: the race; S0 S0 P1
    S0 S0, 2); preempt:0,0,0,1 (the taker set aside holding the lock: the
    checker blocks on it and is handed it; S0 S0 P0 S1 S0, 1);
    preempt:0,0,0,0,1 (the taker set aside after its unlock, the checker
    finds the job taken; S0 S0 P0 S0 S1 S0 S0, 2). 14 left out. Every run
    prints "result is 1". The race's schedule is run twice more.
The race's lines are the program's markers "line:NAME". Clang 14's runtime
reports counter++ at its write where GCC's reports its read (races_test.py).
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

_parser = argparse.ArgumentParser()
_parser.add_argument("--compiler", default="", help="CMAKE_C_COMPILER_ID of the build")
_known, sys.argv[1:] = _parser.parse_known_args()
CLANG = _known.compiler == "Clang"

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "explore"))
from exploring import (BIN, DEVIATION, MAY_REMAIN, SCENARIOS, SOURCE, UNCHECKED, Exploring,  # noqa: E402
                       command_line, run_tests, sanitizer_logs, shown)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "guide"))
import guide  # noqa: E402

RACES = os.path.join(SCENARIOS, "race_programs")
CHECKED = "Built for the race detector: every run was checked for data races."
TREE_OF_EIGHT = f"""\
What was run:
  first-in first-out order, twice
  depth-first: every schedule of the program, 7 besides first-in first-out
    order, with at most 3 deviations
{DEVIATION}
"""


def marked(name):
    """The FILE:LINE of the marker "line:NAME" of race_programs.c."""
    with open(os.path.join(SOURCE, "tests", "races", "race_programs.c"), encoding="utf-8") as source:
        numbers = [number for number, line in enumerate(source, 1) if re.search(rf"line:{name}\b", line)]
    if len(numbers) != 1:
        raise AssertionError(f"race_programs.c has {len(numbers)} markers line:{name}, not one")
    return f"race_programs.c:{numbers[0]}"


def outcome(number, output, runs):
    """An outcome that does not fail: first-in first-out order's."""
    return f"""
Outcome {number}, first-in first-out order's, given by {runs} runs:
  output:
    {output}
  thread_waitall returned 0; exit status 0.
"""


class RacesChecked(Exploring):
    """The programs of the race detector's build."""

    # Clang's ThreadSanitizer runtime holds UBSan's, and takes the options
    # they share (log_path) from UBSAN_OPTIONS too, where sanitizer_logs
    # sends UBSan's reports to files of their own: left out, the explorer's
    # log_path=stderr holds.
    QUIET = {"UBSAN_OPTIONS": ""}

    def explore(self, *words, timeout=120, environment=None, cwd=None):
        return super().explore(*words, timeout=timeout, environment=dict(self.QUIET, **(environment or {})),
                               cwd=cwd)

    def test_race_in_every_schedule(self):
        """The race of two increments without a lock, reported by each of
        the eight schedules, in either order of the threads: one failing
        outcome, shown as first-in first-out order's run reported it."""
        command = [RACES, "increment_without_yield"]
        at = marked("increment")
        self.expect_report(["--deviations", "3", "--", *command], 1, f"""\
Explored {command_line(command)}:
1 failing outcome, given by 8 of the 8 runs: every one of the program's 8
  schedules was run.
{TREE_OF_EIGHT}{CHECKED}
{outcome(1, "counter is 2", 8)}
Outcome 2, a data race, first-in first-out order's, given by 8 runs:
  Fails: ThreadSanitizer reported it (velkthread-races(7)).
  report:
    data race on global 'counter'
      {"write" if CLANG else "read"} by adder(1) at {at} in adder
      previous write by adder(0) at {at} in adder
""" + shown(command, 2))

    def test_race_free(self):
        """Data written before the threads are made and only read by them:
        no race in any of the eight schedules."""
        command = [RACES, "shared_before_create"]
        self.expect_report(["--deviations", "3", "--", *command], 0, f"""\
Explored {command_line(command)}:
No run fails: every one of the program's 8 schedules was run.
{TREE_OF_EIGHT}{CHECKED}
{outcome(1, "seen 42 and 42", 8)}""")

    def test_race_only_another_order_shows(self):
        """A check under the lock acted on after it: first-in first-out
        order has no race, the schedule that runs the checker first has,
        and the report gives that schedule and where it leaves first-in
        first-out order."""
        command = [RACES, "acted_on_after_unlock"]
        self.expect_report(["--deviations", "1", "--", *command], 1, f"""\
Explored {command_line(command)}:
1 failing outcome, given by 1 of the 6 runs.
What was run:
  first-in first-out order, twice
  depth-first: every schedule within 1 deviation, 5 besides first-in first-out
    order; at least 14 more have more (--deviations 2 explores further)
{DEVIATION}
{CHECKED}
{MAY_REMAIN}
{outcome(1, "result is 1", 6)}
Outcome 2, a data race, given by 1 run:
  Fails: ThreadSanitizer reported it (velkthread-races(7)).
  report:
    data race on global 'result'
      write by job_taker(0) at {marked("taker_write")} in job_taker
      previous write by checker(0) at {marked("checker_write")} in checker
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
  Where it leaves first-in first-out order:
    at choice 3: the scheduler ran checker(0), not the oldest ready,
      job_taker(0)
""" + shown(command, 2, "preempt:0,0,1"))

    def test_json(self):
        """The same exploration of acted_on_after_unlock with --json and one
        runner: the race among data_races, numbered after the outcomes,
        found by the fifth run to come back (first-in first-out order's
        two, preempt:1, preempt:0,1, preempt:0,0,1); nine runs, its
        schedule's two checks with them. Times are checked only to be
        there."""
        command = [RACES, "acted_on_after_unlock"]
        status, report, errors = self.explore("--json", "--deviations", "1", "--jobs", "1", "--", *command)
        self.assertEqual((status, errors), (1, ""))
        document = json.loads(report)
        self.assertIsInstance(document.pop("seconds"), float)
        for entry in document["outcomes"] + document["data_races"]:
            self.assertIsInstance(entry["first_found_after"].pop("seconds"), float)
        printed = b"result is 1\n"
        output = {"lines": ["result is 1"], "line_count": 1, "bytes": len(printed), "ends_with_line_end": True,
                  "blake2b": hashlib.blake2b(printed, digest_size=16).hexdigest()}
        nothing = {"lines": [], "line_count": 0, "bytes": 0, "ends_with_line_end": True,
                   "blake2b": hashlib.blake2b(b"", digest_size=16).hexdigest()}
        taker, checker = marked("taker_write"), marked("checker_write")
        self.assertEqual(document, {
            "format": 1, "program": command, "exit_status": 1, "verdict": "fails", "complete": False, "runs": 9,
            "schedules": 6, "stopped": None, "step_limit": 20000, "time_limit": 5.0,
            "strategies": [{"strategy": "first-in first-out", "runs": 2},
                           {"strategy": "depth-first", "runs": 5, "runs_again": 0, "complete": False,
                            "every_schedule_within": 1, "bound_under_way": None, "left_out_at_least": 14,
                            "did_not_end": 0}],
            "output_varies": None, "not_repeatable": None, "cannot_run": None,
            "outcomes": [
                {"number": 1, "first_in_first_out": True, "fails": False, "reasons": [],
                 "ending": {"kind": "status", "value": 0}, "waitall": [0], "library_error": None,
                 "described": "thread_waitall returned 0; exit status 0", "schedules": 6, "variants": 1,
                 "schedule": "preempt:", "deviations": 0,
                 "found_by": {"strategy": "first-in first-out", "schedule": "preempt:",
                              "in_words": "first-in first-out order"},
                 "where_it_leaves_first_in_first_out": [], "shrunk_from": None, "shrink_replays": 0,
                 "not_repeatable": [], "output": output, "standard_error": nothing,
                 "first_found_after": {"runs": 1}}],
            "other_outcome_runs": 0,
            "race_detector": {"checked": True, "why_not": None},
            "data_races": [
                {"number": 2, "kind": "data race", "location": "global 'result'",
                 "accesses": [{"op": "write", "previous": False, "thread": "job_taker(0)", "where": taker,
                               "function": "job_taker"},
                              {"op": "write", "previous": True, "thread": "checker(0)", "where": checker,
                               "function": "checker"}],
                 "lines": ["data race on global 'result'", f"  write by job_taker(0) at {taker} in job_taker",
                           f"  previous write by checker(0) at {checker} in checker"],
                 "first_in_first_out": False, "schedules": 1, "schedule": "preempt:0,0,1", "deviations": 1,
                 "found_by": {"strategy": "depth-first", "schedule": "preempt:0,0,1",
                              "in_words": "the depth-first search"},
                 "where_it_leaves_first_in_first_out": [
                     {"choice": 3, "sentence": "the scheduler ran checker(0), not the oldest ready, job_taker(0)"}],
                 "not_repeatable": [], "first_found_after": {"runs": 5}}]})

    def test_guide(self):
        """The exploration the guide's chapter on the race detector shows
        is the tool's own report, run as written from a folder where
        build-tsan is this build's tree."""
        (block,) = guide.played_by("races.explore_guide")
        command, expected = block.lines[0][len("$ "):], block.lines[1:]
        with tempfile.TemporaryDirectory() as folder, sanitizer_logs(self) as environment:
            os.symlink(os.path.dirname(BIN), os.path.join(folder, "build-tsan"))
            result = subprocess.run(shlex.split(command), capture_output=True, text=True, cwd=folder,
                                    env=dict(environment, **self.QUIET), timeout=120, check=False)
        self.assertEqual((result.returncode, result.stdout.rstrip("\n").split("\n"), result.stderr),
                         (1, expected, ""), command)


class RacesNotChecked(Exploring):
    """The programs of any other build."""

    def test_not_checked(self):
        """Built without the race detector, the same race goes unseen in
        every schedule, and the report says that data races were not
        checked."""
        command = [RACES, "increment_without_yield"]
        self.expect_report(["--deviations", "3", "--", *command], 0, f"""\
Explored {command_line(command)}:
No run fails: every one of the program's 8 schedules was run.
{TREE_OF_EIGHT}{UNCHECKED}
{outcome(1, "counter is 2", 8)}""")


if __name__ == "__main__":
    run_tests()
