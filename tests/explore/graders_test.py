"""The explorer for graders and CI, and on programs that are hard on it:
the report as JSON, a search split into parts that together run it once,
the list of every run, memory bounded by the depth of the tree and not its
breadth nor what a run prints, a schedule too long for the environment,
and a run that cannot start in the middle of an exploration.

Usage: graders_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]

The JSON report is worked out by hand as explore_test.py works out the
text one (its THE TREE OF EIGHT); the parts of a sharded search are
compared with the whole search, run by the same test.
"""

import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import tempfile

from exploring import (BIN, DEVIATION, MAY_REMAIN, PROGRAMS, UNCHECKED, VIEW, Exploring, command_line, leftovers,
                       run_tests, sanitizer_logs, without_pieces)

# The address space the memory tests allow the explorer and all it starts.
ADDRESS_SPACE = 2_000_000 * 1024


class Graders(Exploring):

    def test_json(self):
        """--json: the report as a table. exit_status, one runner, every
        schedule within 3 deviations: the tree of eight, whole, two runs of
        first-in first-out order, seven of the depth-first search, and two
        runs again of the failing outcome's schedule, which was found in the
        fifth run to come back (the two of first-in first-out order,
        preempt:1, preempt:0,1, preempt:0,0,1). Times are the machine's and
        are checked only to be there."""
        command = [PROGRAMS, "exit_status"]
        status, report, errors = self.explore("--json", "--deviations", "3", "--jobs", "1", "--", *command)
        self.assertEqual((status, errors), (1, ""))
        document = json.loads(report)
        self.assertIsInstance(document.pop("seconds"), float)
        for outcome in document["outcomes"]:
            self.assertIsInstance(outcome["first_found_after"].pop("seconds"), float)
        nothing = {"lines": [], "line_count": 0, "bytes": 0, "ends_with_line_end": True,
                   "blake2b": hashlib.blake2b(b"", digest_size=16).hexdigest()}
        self.assertEqual(document, {
            "format": 1, "program": command, "exit_status": 1, "verdict": "fails", "complete": True, "runs": 11,
            "schedules": 8, "stopped": None, "step_limit": 20000, "time_limit": 5.0,
            "strategies": [{"strategy": "first-in first-out", "runs": 2},
                           {"strategy": "depth-first", "runs": 7, "runs_again": 0, "complete": True,
                            "every_schedule_within": 3, "bound_under_way": None, "left_out_at_least": None,
                            "did_not_end": 0}],
            "output_varies": None, "not_repeatable": None, "cannot_run": None,
            "outcomes": [
                {"number": 1, "first_in_first_out": True, "fails": False, "reasons": [],
                 "ending": {"kind": "status", "value": 0}, "waitall": [0], "library_error": None,
                 "described": "thread_waitall returned 0; exit status 0", "schedules": 5, "variants": 1,
                 "schedule": "preempt:", "deviations": 0,
                 "found_by": {"strategy": "first-in first-out", "schedule": "preempt:",
                              "in_words": "first-in first-out order"},
                 "shrunk_from": None, "shrink_replays": 0, "where_it_leaves_first_in_first_out": [],
                 "not_repeatable": [], "output": nothing, "standard_error": nothing,
                 "first_found_after": {"runs": 1}},
                {"number": 2, "first_in_first_out": False, "fails": True, "reasons": ["it exited with status 7"],
                 "ending": {"kind": "status", "value": 7}, "waitall": [0], "library_error": None,
                 "described": "thread_waitall returned 0; exit status 7", "schedules": 3, "variants": 1,
                 "schedule": "preempt:0,0,1", "deviations": 1,
                 "found_by": {"strategy": "depth-first", "schedule": "preempt:0,0,1",
                              "in_words": "the depth-first search"},
                 "shrunk_from": None, "shrink_replays": 0,
                 "where_it_leaves_first_in_first_out": [
                     {"choice": 3, "sentence": "the scheduler ran note_first(1), not the oldest ready, note_first(0)"}],
                 "not_repeatable": [], "output": nothing, "standard_error": nothing,
                 "first_found_after": {"runs": 5}}],
            "other_outcome_runs": 0,
            "race_detector": {"checked": False, "why_not": "it is not built for the race detector"},
            "data_races": []})

    def test_shards_together_run_the_search(self):
        """--shard K/N runs the K-th of N parts of one search: each part runs
        first-in first-out order, from which they all walk the tree, and a
        share of the rest, and the parts together run what the whole search
        runs, each schedule once (as --list-runs writes them: the runs
        counted as the search's). The default search on own_output and on
        two_turns, whose trees it runs whole (the random and PCT runs paced
        by the tree's leaves, which every part makes alike), and fixed
        counts of each strategy on exit_status."""
        for words, program in ((["--seed", "5"], "own_output"), (["--seed", "5"], "two_turns"),
                               (["--seed", "5", "--deviations", "3", "--pct", "10", "--random", "10"], "exit_status")):
            command = [PROGRAMS, program]
            with self.subTest(program), tempfile.TemporaryDirectory() as folder:
                whole = self.listed(folder, "whole", words, command)
                parts = [self.listed(folder, f"part{k}", [*words, "--shard", f"{k}/3"], command) for k in (1, 2, 3)]
                fifo = ("first-in first-out", "preempt:")
                for part in parts:
                    self.assertIn(fifo, part)
                rest = [run for part in parts for run in part if run != fifo]
                self.assertEqual(len(rest), len(set(rest)), "a schedule run by two parts")
                self.assertEqual(set(rest) | {fifo}, set(whole))
                self.assertEqual(len(whole), len(set(whole)))
                self.assertGreater(min(len(part) for part in parts), 1, "a part that ran first-in first-out order alone")

    def listed(self, folder, name, words, command):
        """The runs an exploration counts as its search's, as --list-runs
        writes them: (strategy, schedule) each, in order."""
        path = os.path.join(folder, name)
        self.explore(*words, "--list-runs", path, "--", *command)
        with open(path, encoding="utf-8") as listing:
            runs = [json.loads(line) for line in listing]
        for run in runs:
            self.assertEqual(set(run), {"strategy", "schedule", "counted", "ending", "waitall", "fails"})
        return [(run["strategy"], run["schedule"]) for run in runs if run["counted"]]

    def test_memory_bounded(self):
        """Under an address space of 2,000,000 KiB for the explorer and all
        it starts: yield_loop 300 (300 threads, some 600 choices a run, with
        up to 300 positions each) and fifty threads of fifty yields each, 20
        runs of the default search each; and a program that prints 300 MB
        in lines of 100 bytes, whose report shows the first 20 lines and
        counts the rest (3,000,000 in all). The explorer holds a node's
        choices for each level of the tree it is in, and a run's output as
        a digest and its first lines."""
        if os.environ.get("VELKTHREAD_SANITIZED"):
            self.skipTest("a sanitizer reserves terabytes of address space: no limit on it lets a program start")
        line = "x" * 99
        for words, command, first in (
                (["--max-runs", "20"], [os.path.join(BIN, "yield_loop"), "300"], "No run fails of the 19 runs made."),
                (["--max-runs", "20"], [PROGRAMS, "many_threads"], "No run fails of the 19 runs made."),
                (["--deviations", "0", "--shrink", "0"], [PROGRAMS, "prints_a_lot"], "No run fails of the one made.")):
            with self.subTest(command[-1]), sanitizer_logs(self) as environment, \
                    tempfile.TemporaryDirectory() as scratch:
                environment["TMPDIR"] = scratch
                result = subprocess.run([VIEW, "explore", "--seed", "1", *words, "--", *command], capture_output=True,
                                        text=True, env=environment, timeout=300, check=False,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                              (ADDRESS_SPACE, ADDRESS_SPACE)))
                self.assertEqual((result.returncode, result.stderr), (0, ""), command)
                self.assertEqual(result.stdout.split("\n")[1], first)
                self.assertEqual(leftovers(scratch), [])
        self.assertIn("\n  output:\n" + "".join(f"    {line}\n" for _ in range(20)) + "    ... (2,999,980 more lines)\n",
                      result.stdout)

    def test_a_schedule_of_any_length(self):
        """A schedule too long for the environment (the kernel takes no
        variable of more than 128 KiB) is given to the library in a file:
        takes_turns, A and B 30,000 turns each, under a list that sets the
        main thread aside and then runs a thread twice in a row, over and
        over (70,000 positions, given as a file with --replay): each time
        one says so, which is a failure with --output-matters. Its schedule,
        the run's own choices, some 30,000 deviations, is too long: the two
        runs that check it take it through a file, and the report writes it
        to outcome-2.schedule in the working directory and names it in the
        file form, which replays the run."""
        command = [PROGRAMS, "takes_turns"]
        with tempfile.TemporaryDirectory() as folder:
            given = os.path.join(folder, "given")
            with open(given, "w", encoding="ascii") as file:
                file.write(",".join(["1", "0"] * 35000))
            status, report, errors = self.explore("--replay", f"preempt:@{given}", "--shrink", "0", "--output-matters",
                                                  "--bound", str(64 << 20), "--steps", "100000", "--", *command,
                                                  cwd=folder)
            self.assertEqual((status, errors), (1, ""))
            written = os.path.join(folder, "outcome-2.schedule")
            words = " ".join(report.split())
            self.assertRegex(words, rf"The simplest schedule found, with [1-9][0-9,]* deviations: "
                                    rf"VELKTHREAD_SCHEDULE=preempt:@{re.escape(written)} Its schedule, "
                                    rf"1[0-9][0-9],[0-9]{{3}} characters, is too long for the environment: its list "
                                    rf"is in {re.escape(written)}\. Found by the schedule given\.")
            replayed = self.run_program(command, f"preempt:@{written}", steps=100000)
            shown_lines = report.split("\n  output:\n")[1].split("\n  thread_waitall")[0].split("\n")
            own = without_pieces(replayed.stdout).decode().split("\n")
            self.assertEqual(shown_lines[:20], [f"    {line}" for line in own[:20]])
            self.assertIn("took two turns in a row", shown_lines[0])

    def test_a_run_that_cannot_start(self):
        """A run that cannot start stops the exploration, and what was found
        is reported all the same, with the run's problem, before the line on
        standard error, status 2. removes_itself, copied to a folder of its
        own, one runner, up to 2 deviations: B removes the program's file
        when it runs before A, under preempt:0,0,1, the last of the three
        schedules of one deviation (the tree of eight); the first of two,
        preempt:1,0,1, cannot start. (--no-fork: a forked run is never
        started from the program's file.)"""
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "explore_programs")
            shutil.copy(PROGRAMS, program)
            command = [program, "removes_itself"]
            missing = f"{program}: No such file or directory"
            self.assertEqual(self.explore("--no-fork", "--deviations", "2", "--jobs", "1", "--", *command), (2, f"""\
Explored {command_line(command)}:
No run fails of the 4 runs made.
What was run:
  first-in first-out order, twice
  depth-first: every schedule within 1 deviation, and 1 of the schedules with
    2 deviations (that pass was under way)
{DEVIATION}
{UNCHECKED}
Stopped: a run could not be made, under VELKTHREAD_SCHEDULE=preempt:1,0,1:
    {missing}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by 4 runs:
  output: none
  thread_waitall returned 0; exit status 0.
""", f"velkthread-view: a run could not be made, under VELKTHREAD_SCHEDULE=preempt:1,0,1: {missing}\n"))


if __name__ == "__main__":
    run_tests()
