"""What the explorer's strategies find, and what it says of what they found:
the bugs of deep_bugs.c found by the default search and shrunk to within
one deviation of the fewest that make them; a bug PCT finds that random
runs and a search of two deviations miss; a program that prints or
chooses differently under one schedule, said to be not repeatable; one
whose first-in first-out run never ends; --first; a schedule given with
--replay, shrunk.

Usage: strategies_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]

The fewest deviations of each bug are worked out in the docstrings, and
checked where a search of them all takes seconds. The searches that draw
at random (PCT, random runs) run from a fixed seed, so every run of a test
is the same; which of their runs fail is not worked out by hand, so those
tests check what their reports must say of whatever they found.
"""

import json
import os
import re
import tempfile

from exploring import (DEEP_BUGS, DEVIATION, MAY_REMAIN, PROGRAMS, UNCHECKED, Exploring, command_line, run_tests,
                       shown, without_pieces)


class Strategies(Exploring):

    def explored(self, *words):
        """(status, the JSON report) of an exploration, which says nothing
        on standard error."""
        status, report, errors = self.explore("--json", *words)
        self.assertEqual(errors, "", words)
        return status, json.loads(report)

    def failing(self, document):
        return [outcome for outcome in document["outcomes"] if outcome["fails"]]

    def replays_to(self, command, outcome, last_line, status):
        """The outcome's schedule, run, gives what the report says: its own
        output's last line and its exit status."""
        run = self.run_program(command, outcome["schedule"])
        self.assertEqual((without_pieces(run.stdout).decode().splitlines()[-1], run.returncode), (last_line, status),
                         outcome["schedule"])

    # ---- Bugs that need set-aside points, and deep ones ----

    def test_lost_wakeup_found_by_default(self):
        """The barrier of three that counts each arrival under the lock and
        takes the lock again to wait, with no yield in between: no order of
        the scheduler's picks alone breaks it, since every call there keeps
        the processor. A thread set aside at its release lets the last one
        arrive and signal before it waits: its wake-up is lost, and it
        sleeps for good (thread_waitall -1, status 1, 2 of 3 passed). One
        deviation: the first thread set aside after its first
        thread_unlock. The default search finds it and reports a schedule
        of one deviation, which replays to it."""
        command = [DEEP_BUGS, "lost_wakeup"]
        status, document = self.explored("--seed", "1", "--first", "--", *command)
        self.assertEqual((status, document["stopped"]), (1, "by --first"))
        outcome, = self.failing(document)
        self.assertEqual(outcome["reasons"], ["it exited with status 1", "thread_waitall returned -1: threads were "
                                                                        "left, none of them ready (a deadlock)"])
        self.assertEqual(outcome["deviations"], 1)
        sentence, = [said["sentence"] for said in outcome["where_it_leaves_first_in_first_out"]]
        self.assertRegex(sentence, r"^arrive\([0-2]\) set aside after thread_unlock$")
        self.replays_to(command, outcome, "2 of 3 passed the barrier", 1)

    def test_deep_bugs_found_and_shrunk(self):
        """Bugs that need several deviations, found by the default search
        within its budget (--first) and shrunk to at most one deviation more
        than the fewest that make them; the schedule reported replays to
        the bug.
          reader_writer: a reader woken to read does not look again, and
            reads while the late second writer waits or writes. Its fewest
            are 3: a search of every schedule of 2 finds nothing (checked
            here), and preempt:0*4,1,2,0,1 reads past the writer.
          tellers: three tellers lock the account they take from, count (a
            yield), lock the one they pay into. The second starts 2 yields
            late, the third 5, and under first-in first-out order each is
            done before the next locks anything. The deadlock needs each to
            hold its first account while the others take theirs, so the
            second's turns must go ahead of the first's, and the third's,
            with its late yields still to make, ahead of both: 5 picks
            against first-in first-out order, as preempt:0,0,0,1,0,1,0,2,2,2
            makes them (two of position 1, three of 2). A search of every
            schedule of 4, 18,890 of them, finds no deadlock (too long to
            run here)."""
        cases = [
            ("reader_writer", 3, ["it exited with status 1"], "a reader read while a writer wrote or waited", 1,
             "preempt:0*4,1,2,0,1"),
            ("tellers", 5, ["it exited with status 1", "thread_waitall returned -1: threads were left, none of them "
                                                       "ready (a deadlock)"],
             "the accounts hold 300 (300 expected)", 1, "preempt:0,0,0,1,0,1,0,2,2,2"),
        ]
        for program, fewest, reasons, last_line, status, one_of_the_fewest in cases:
            with self.subTest(program):
                command = [DEEP_BUGS, program]
                found, document = self.explored("--seed", "1", "--first", "--", *command)
                self.assertEqual(found, 1)
                outcome, = self.failing(document)
                self.assertEqual(outcome["reasons"], reasons)
                self.assertGreaterEqual(outcome["deviations"], fewest)
                self.assertLessEqual(outcome["deviations"], fewest + 1)
                self.assertEqual(len(outcome["where_it_leaves_first_in_first_out"]), outcome["deviations"])
                self.replays_to(command, outcome, last_line, status)
                self.replays_to(command, {"schedule": one_of_the_fewest}, last_line, status)
        status, document = self.explored("--deviations", "2", "--", DEEP_BUGS, "reader_writer")
        self.assertEqual((status, self.failing(document)), (0, []))

    def test_pct_finds_the_flag_race(self):
        """flag_race: the setter yields 20 times and sets the flag, the
        checker yields once and expects it clear. It fails only when the
        setter runs 19 turns in a row ahead of the checker's second: 19
        deviations. A PCT run of depth 1 in which the setter's priority is
        above the checker's runs it so, with probability about a half; a
        random run, at 19 choices that must go one way, with about 2^-19:
        20 PCT runs find it, 200 random runs and every schedule of 2
        deviations do not. The PCT report states the paper's bound for its
        runs: among 3 threads (with the main thread) and 6 steps (the two
        set-aside points of main's thread_create calls, thread_waitall's
        pick, and the three picks while both threads live), 7 runs of depth
        1, 7 of 2 and 6 of 3 find a bug of depth 1 with probability at least
        1 - (2/3)^7, 94.1 %, of depth 2 1 - (17/18)^7, 32.9 %, and of depth 3
        1 - (107/108)^6, 5.4 %."""
        command = [DEEP_BUGS, "flag_race"]
        for words, expected in ((["--random", "200"], 0), (["--deviations", "2"], 0), (["--pct", "20"], 1)):
            with self.subTest(words):
                status, document = self.explored("--seed", "1", *words, "--", *command)
                self.assertEqual(status, expected)
        outcome, = self.failing(document)
        self.assertEqual(outcome["reasons"], ["it exited with status 1"])
        self.assertGreaterEqual(outcome["deviations"], 19)
        self.replays_to(command, outcome, "the checker saw the flag set", 1)
        status, report, _ = self.explore("--seed", "1", "--pct", "20", "--", *command)
        self.assertIn("""
What was run:
  first-in first-out order, twice
  PCT: 20 runs (pct:SEED,DEPTH,6 for seeds 1 to 20), of depths 1 to 3 in turn;
    among 3 threads (the main thread with them) and 6 steps (first-in
    first-out order's choices), one run of depth d finds a bug of depth d with
    probability at least 1/(n k^(d-1)), so these find one of depth 1 at least
    94.1 %, of depth 2 at least 32.9 %, of depth 3 at least 5.4 %
""", report)

    # ---- What the program does of its own ----

    def test_not_repeatable(self):
        """prints_an_address: each thread prints where a variable of its
        stack is, and the stacks come from the heap, elsewhere in every run:
        run twice under first-in first-out order, it prints differently. It
        is said so, with the lines that differ, its output is compared
        nowhere, and it has one outcome, not one for each run: the default
        search's whole report (--seed 1: the tree of eight, whole, and 27
        PCT and 27 random runs, as own_output's in explore_test.py), every
        address shown as ADDRESS. chooses_by_count yields once more in
        each run: twice under first-in first-out order it makes 5 choices
        (as two_turns), then 7; nothing is explored past those two runs,
        and it exits with status 2 (one runner, so that the first run
        counts first)."""
        with open("/proc/sys/kernel/randomize_va_space", encoding="ascii") as placement:
            randomized = placement.read().strip() != "0"
        if not randomized:
            self.skipTest("the kernel places the heap at the same address in every run (randomize_va_space 0)")
        command = [PROGRAMS, "prints_an_address"]
        status, report, errors = self.explore("--seed", "1", "--", *command)
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(re.sub(r"0x[0-9a-f]+", "ADDRESS", report), f"""\
Explored {command_line(command)}:
No run fails: every one of the program's 8 schedules was run (62 runs).
What was run:
  first-in first-out order, twice
  depth-first: every schedule of the program, 7 besides first-in first-out
    order, with at most 3 deviations
  PCT: 27 runs (pct:SEED,DEPTH,3 for seeds 1 to 27), of depths 1 to 3 in turn;
    among 3 threads (the main thread with them) and 3 steps (first-in
    first-out order's choices), one run of depth d finds a bug of depth d with
    probability at least 1/(n k^(d-1)), so these find one of depth 1 at least
    97.3 %, of depth 2 at least 65.3 %, of depth 3 at least 28.7 %
  random: 27 runs (preempt-random:SEED for seeds 1 to 27)
{DEVIATION}
{UNCHECKED}
Run twice under first-in first-out order, the program printed differently (it
  may print an address, a time or a process number), so what it prints was not
  compared between runs:
  its output differed:
    line 1: A's stack is near ADDRESS
          then A's stack is near ADDRESS
    line 2: B's stack is near ADDRESS
          then B's stack is near ADDRESS

Outcome 1, first-in first-out order's, given by 62 runs (what they printed
  varies from run to run):
  output:
    A's stack is near ADDRESS
    B's stack is near ADDRESS
  thread_waitall returned 0; exit status 0.
""")
        command = [PROGRAMS, "chooses_by_count"]
        with tempfile.TemporaryDirectory() as folder:
            counter = os.path.join(folder, "counter")
            with open(counter, "w", encoding="ascii") as file:
                file.write("0\n")
            self.assertEqual(self.explore("--seed", "1", "--jobs", "1", "--", *command,
                                          environment={"EXPLORE_COUNTER": counter}),
                             (2, f"""\
Explored {command_line(command)}:
Not repeatable: run twice under first-in first-out order, it made other
  choices: 5 choices, then 7 choices. What its schedules do cannot be told
  from what it does of its own, so it was not explored further.
What was run:
  first-in first-out order, twice
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 1 run:
  output: none
  thread_waitall returned 0; exit status 0.
""", ""))

    def test_first_in_first_out_never_ends(self):
        """spins: A spins for good, without a call that could let B run, so
        first-in first-out order never ends: stopped at the time limit,
        twice, it fails, and nothing else is run, since every other run
        would take as long (yields_forever, which never ends by its steps,
        is in explore_test.py's failures_of_each_kind)."""
        command = [PROGRAMS, "spins"]
        self.expect_report(["--time-limit", "0.5", "--", *command], 1, f"""\
Explored {command_line(command)}:
1 failing outcome, given by the one run.
What was run:
  first-in first-out order, twice
{DEVIATION}
{UNCHECKED}
First-in first-out order did not end in time, so nothing else was run.

Outcome 1, first-in first-out order's, a failure, given by 1 run:
  Fails: it did not end within 0.5 s.
  did not end within 0.5 s, and was stopped.
""" + shown(command, 1, time_limit="0.5"))

    # ---- Options of the search ----

    def test_first(self):
        """--first stops at the first failing schedule: exit_status with one
        runner and one deviation runs first-in first-out order, then
        preempt:1 and preempt:0,1 (A first: status 0) and preempt:0,0,1 (B
        first: 7), and stops there; the search of one deviation had run all
        three but did not know it."""
        command = [PROGRAMS, "exit_status"]
        self.expect_report(["--first", "--deviations", "1", "--jobs", "1", "--", *command], 1, f"""\
Explored {command_line(command)}:
1 failing outcome, given by 1 of the 4 runs.
What was run:
  first-in first-out order, twice
  depth-first: first-in first-out order, and 3 of the schedules with 1
    deviation (that pass was under way)
{DEVIATION}
{UNCHECKED}
Stopped by --first.
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by 3 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 1 run:
  Fails: it exited with status 7.
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
  Where it leaves first-in first-out order:
    at choice 3: the scheduler ran note_first(1), not the oldest ready,
      note_first(0)
  output: none
  thread_waitall returned 0; exit status 7.
""" + shown(command, 2, "preempt:0,0,1"))

    def test_replay_shrunk(self):
        """--replay runs the schedule given as a schedule of the search; a
        failing one is shrunk like any other. exit_status under
        preempt:0,1,1 (main set aside after making B, B runs first: status
        7), two deviations: the cut after its first, preempt:0,1, runs A
        first; of the two that take one back, preempt:0,0,1 fails the same
        way and preempt:0,1 does not: shrunk to preempt:0,0,1 in 3 replays,
        and nothing further, one deviation being the fewest a failure
        has."""
        command = [PROGRAMS, "exit_status"]
        self.expect_report(["--replay", "preempt:0,1,1", "--", *command], 1, f"""\
Explored {command_line(command)}:
1 failing outcome, given by 1 of the 2 runs.
What was run:
  first-in first-out order, twice
  replay: 1 schedule given
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by 1 run:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 1 run:
  Fails: it exited with status 7.
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Shrunk from 2 deviations, as the schedule given (preempt:0,1,1) gave it, in
    3 replays.
  Where it leaves first-in first-out order:
    at choice 3: the scheduler ran note_first(1), not the oldest ready,
      note_first(0)
  output: none
  thread_waitall returned 0; exit status 7.
""" + shown(command, 2, "preempt:0,0,1"))


if __name__ == "__main__":
    run_tests()
