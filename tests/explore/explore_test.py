"""velkthread-view explore on small programs whose every schedule is worked
out by hand (explore_programs.c), and the library's side of it: the picks
the event log records under VELKTHREAD_SCHEDULE, runs replayed byte for
byte; the report of each kind of failure, what a run prints kept apart from
whether it fails, the outputs and statuses a user accepts, the schedules of
a small program counted by hand, the budgets, the exit statuses, a log the
explorer cannot read, the progress line, Ctrl-C, and nothing left behind.

Usage: explore_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]

The programs' threads are A, created first, and B (explore_programs.c).
Where neither makes a library call, the tree of schedules has eight (THE
TREE OF EIGHT below), worked out once here from the rules: main's two
thread_create calls are set-aside points (a context is ready after each),
thread_waitall's pick chooses between A and B, and a pick just after a
thread was set aside leaves that thread out.

  schedule             choices (S a set-aside point, P a pick)   who runs first
  preempt:             S0 S0 P0 (A, B)                               A
  preempt:1            S1 P0 (A, main: main left out) S0             A
  preempt:1,0,1        S1 P0 S1 P0 (B, main: main left out)          A
  preempt:0,1          S0 S1 P0 (A, B, main) P0 (B, main)            A
  preempt:0,1,0,1      S0 S1 P0 P1 (main before B)                   A
  preempt:0,1,1        S0 S1 P1 (B) P0 (A, main)                     B
  preempt:0,1,1,1      S0 S1 P1 P1 (main before A)                   B
  preempt:0,0,1        S0 S0 P1 (B)                                  B

First-in first-out order's children are preempt:1, preempt:0,1 and
preempt:0,0,1 (one deviation); preempt:1,0,1, preempt:0,1,1 and
preempt:0,1,0,1 follow them (two); preempt:0,1,1,1 (three) ends it.
"""

import os
import pty
import select
import shlex
import signal
import struct
import subprocess
import tempfile
import time

from exploring import (DEVIATION, MAY_REMAIN, PROGRAMS, SCHEDULE_SCENARIOS, UNCHECKED, VIEW, Exploring, command_line,
                       leftovers, run_tests, running_in, sanitizer_logs, shown)

# The failing outcome's "Where it leaves" lines of a schedule that runs B
# before A at thread_waitall's pick, for each program's entry functions.
RAN_B = """\
  Where it leaves first-in first-out order:
    at choice 3: the scheduler ran {b}(1), not the oldest ready,
      {a}(0)
"""


class Explore(Exploring):

    # ---- The library's side ----

    def test_picks_in_the_log(self):
        """Under a schedule each pick is logged, just before the run of the
        context it picked: how many were ready, which position ran.
        three_threads under replay:2,1 (tests/schedule_test.cpp works its
        transcript out): the queue A B C gives C; A B C (C behind) gives B;
        A C B, past the list, A; then C B A, B A and A alone, oldest first.
        Without a schedule the log has no pick."""
        command = [SCHEDULE_SCENARIOS, "three_threads"]
        result, log = self.logged_run(command, "replay:2,1")
        self.assertEqual(result.returncode, 0)
        instants = [r for r in log.records if r["ph"] == "i"]
        picks = []
        for at, record in enumerate(instants):
            if record["name"] == "pick":
                after = instants[at + 1]
                self.assertEqual(after["name"], "run")
                self.assertNotIn("trace", record["args"])  # the run carries the scheduler's pieces
                picks.append((record["args"]["ready"], record["args"]["position"], after["args"]["context"]))
        a, b, c = 2, 3, 4
        self.assertEqual(picks, [(3, 2, c), (3, 1, b), (3, 0, a), (3, 0, c), (2, 0, b), (1, 0, a)])
        _, plain = self.logged_run(command)
        self.assertEqual([r for r in plain.records if r["name"] == "pick"], [])

    def test_flows_in_schedule_order(self):
        """Each arrow of a hand-off or a wake ends at the next turn of the
        context it made ready, also when a schedule runs that context before
        an older one: sleepers_in_schedule_order under replay:1,1,0,2 wakes
        S2, S3, S1 and runs S1 first (tests/schedule_test.cpp)."""
        for command, schedule in (([SCHEDULE_SCENARIOS, "sleepers_in_schedule_order"], "replay:1,1,0,2"),
                                  ([SCHEDULE_SCENARIOS, "waiters_in_schedule_order"], "replay:2,1"),
                                  ([os.path.join(os.path.dirname(VIEW), "cond_wake")], "random:7")):
            result, log = self.logged_run(command, schedule)
            self.assertEqual(result.returncode, 0, command)
            self.assertEqual(self.flow_problems(log), [], command)
        _, log = self.logged_run([SCHEDULE_SCENARIOS, "sleepers_in_schedule_order"], "replay:1,1,0,2")
        woken = [r["tid"] for r in log.records if r["ph"] == "f"]
        s1, s2, s3 = 2, 3, 4
        self.assertEqual(woken, [s1, s2, s3])

    @staticmethod
    def flow_problems(log):
        """Every flow: its start at the event that made its context ready
        (on the track of the context that did it), its end with the turn
        that context began next."""
        problems, made_ready, last_begin = [], {}, {}
        for record in log.records:
            phase = record["ph"]
            if phase == "i" and record["name"] in ("hand-off", "signal"):
                woken = record["args"]["to" if record["name"] == "hand-off" else "wakes"]
                made_ready[woken] = (record["ts"], record["tid"], record["name"])
            elif phase == "B":
                last_begin[record["tid"]] = record["ts"]
            elif phase == "s":
                start = (record["ts"], record["tid"], record["name"])
            elif phase == "f":
                if made_ready.pop(record["tid"], None) != start:
                    problems.append(f"flow {record['id']} does not start at the event that woke {record['tid']}")
                if last_begin.get(record["tid"]) != record["ts"]:
                    problems.append(f"flow {record['id']} does not end at the start of a turn of {record['tid']}")
        return problems + [f"no flow for the wake of {context}" for context in made_ready]

    def test_random_repeats_and_replays(self):
        """random:SEED and preempt-random:SEED give the same run every time;
        the positions their logs record, as a list of their own form, give
        the same bytes again, and the same choices."""
        for program in ("cond_wake", "lock_handoff", "philosophers_circle"):
            command = [os.path.join(os.path.dirname(VIEW), program)]
            for form, replayed_by, kinds in (("random:", "replay:", ("pick",)),
                                             ("preempt-random:", "preempt:", ("pick", "switch point"))):
                for seed in (1, 2, 3, 18446744073709551615):
                    first, log = self.logged_run(command, f"{form}{seed}")
                    again = self.run_program(command, f"{form}{seed}")
                    choices = self.choices(log, kinds)
                    replayed, replayed_log = self.logged_run(
                        command, replayed_by + ",".join(str(position) for _, position in choices))
                    for run in (again, replayed):
                        self.assertEqual((run.returncode, run.stdout, run.stderr),
                                         (first.returncode, first.stdout, first.stderr), (program, form, seed))
                    self.assertEqual(self.choices(replayed_log, kinds), choices, (program, form, seed))

    @staticmethod
    def choices(log, kinds):
        """A run's choices, (ready, position) each: its picks among more
        than one ready context and, where kinds names them, its switch
        points."""
        return [(r["args"]["ready"], r["args"]["position"]) for r in log.records
                if r["name"] in kinds and (r["name"] != "pick" or r["args"]["ready"] > 1)]

    # ---- What fails, and what only prints ----

    def test_failures_of_each_kind(self):
        """A run fails when it exits non-zero, is killed, is ended by the
        library, deadlocks or does not end; one program for each, its report
        worked out whole (the module's docstring has THE TREE OF EIGHT):
          exit_status (--deviations 3): the first thread to run decides the
            status, 0 for A and 7 for B; the tree of eight, whole, the last
            pass's leaf with no children: B runs first in three;
          killed (--deviations 2): B aborts unless A ran first; the tree of
            eight but preempt:0,1,1,1, since under preempt:0,1,1 the process
            dies at B's first turn, before its last choice: seven, two of
            them killed;
          library_error (--deviations 1): A takes the lock, yields, lets it
            go; B lets it go, misuse while A holds it. First-in first-out:
            S0 S0 P0 (A, B), A's take S0 (B), its yield P0 (B, A): B's
            release while A holds the lock. Its children: preempt:1 (A takes,
            yields to main, which makes B; A lets go before B runs: no
            error; its choices S1 P0 S0 P0 S0 P0 S0 have 5 children),
            preempt:0,1 (A, B and main ready; A takes and yields, B next:
            the error; S0 S1 P0 S0 P0 over three: 4 children), preempt:0,0,1
            (B first lets a free lock go; S0 S0 P1 S0: 1 child),
            preempt:0,0,0,1 (A set aside holding it; B: the error; 0
            children), preempt:0,0,0,0,1 (A before B after its yield: it
            lets go first; S0 S0 P0 S0 P1 S0: 1 child): 11 left out;
          waitall_result (--deviations 1): A takes the lock and lets it go;
            B takes it and ends holding it. First-in first-out S0 S0 P0 S0
            S0; its children preempt:1 (3 children), preempt:0,1 (5),
            preempt:0,0,1 (B first: A waits for good, thread_waitall returns
            -1; 1 child), preempt:0,0,0,1 (A set aside holding it, B waits,
            A's release hands it on; 1) and preempt:0,0,0,0,1 (1): 11;
          never_ends (--deviations 1 --time-limit 0.5): A sets the turn,
            yields and spins while it is still its own; B takes the turn.
            First-in first-out S0 S0 P0 P0 (B, A); preempt:1, preempt:0,0,1
            and preempt:0,0,0,1 run A again before B: stopped, their
            choices not known; preempt:0,1 (A, B and main; S0 S1 P0 P0 P0)
            ends, with 4 children;
          yields_forever (--deviations 0 --steps 100): A and B yield to each
            other for good; first-in first-out order's 100 turns, each
            after a pick between them, and main's two set-aside points: 102
            left out; it fails, with the library's message.
        Each outcome's schedule is its simplest; none needs shrinking, the
        search having run every schedule of one deviation fewer."""
        def program(name):
            return [PROGRAMS, name]

        step_message = ("velkthread: VELKTHREAD_STEP_LIMIT: the program did not end within 100 steps (turns on the "
                        "processor)")
        cases = [
            ("exit_status", ["--deviations", "3"], 1, f"""\
1 failing outcome, given by 3 of the 8 runs: every one of the program's 8
  schedules was run.
What was run:
  first-in first-out order, twice
  depth-first: every schedule of the program, 7 besides first-in first-out
    order, with at most 3 deviations
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 5 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 3 runs:
  Fails: it exited with status 7.
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
{RAN_B.format(a="note_first", b="note_first")}  output: none
  thread_waitall returned 0; exit status 7.
""" + shown(program("exit_status"), 2, "preempt:0,0,1")),
            ("killed", ["--deviations", "2"], 1, f"""\
1 failing outcome, given by 2 of the 7 runs: every one of the program's 7
  schedules was run.
What was run:
  first-in first-out order, twice
  depth-first: every schedule of the program, 6 besides first-in first-out
    order, with at most 2 deviations
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 5 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 2 runs:
  Fails: it was killed by SIGABRT.
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
{RAN_B.format(a="set_turn", b="abort_unless_turn")}  output: none
  thread_waitall never returned; killed by SIGABRT.
""" + shown(program("killed"), 2, "preempt:0,0,1")),
            ("library_error", ["--deviations", "1"], 1, f"""\
1 failing outcome, given by 3 of the 6 runs.
What was run:
  first-in first-out order, twice
  depth-first: every schedule within 1 deviation, 5 besides first-in first-out
    order; at least 11 more have more (--deviations 2 explores further)
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, a failure, given by 3 runs:
  Fails: the library ended it: THREAD_UNLOCKerror: thread_unlock: caller not
    owner of lock.
  output: none
  thread_waitall never returned; the library ended it: THREAD_UNLOCKerror:
    thread_unlock: caller not owner of lock; exit status 1.
""" + shown(program("library_error"), 1) + """
Outcome 2, given by 3 runs:
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:1
  Found by the depth-first search.
  Where it leaves first-in first-out order:
    at choice 1: the main thread set aside after thread_create
  output: none
  thread_waitall returned 0; exit status 0.
""" + shown(program("library_error"), 2, "preempt:1")),
            ("waitall_result", ["--deviations", "1"], 1, f"""\
1 failing outcome, given by 1 of the 6 runs.
What was run:
  first-in first-out order, twice
  depth-first: every schedule within 1 deviation, 5 besides first-in first-out
    order; at least 11 more have more (--deviations 2 explores further)
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by 5 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 1 run:
  Fails: thread_waitall returned -1: threads were left, none of them ready (a
    deadlock).
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
{RAN_B.format(a="take_and_release", b="take_for_good")}  output: none
  thread_waitall returned -1; exit status 0.
""" + shown(program("waitall_result"), 2, "preempt:0,0,1")),
            ("never_ends", ["--deviations", "1", "--time-limit", "0.5"], 1, f"""\
1 failing outcome, given by 3 of the 5 runs.
What was run:
  first-in first-out order, twice
  depth-first: every schedule within 1 deviation, 4 besides first-in first-out
    order; at least 4 more have more (--deviations 2 explores further); 3 runs
    did not end in time, so the schedules that follow their choices were not
    run
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by 2 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, a failure, given by 3 runs:
  Fails: it did not end within 0.5 s.
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:1
  Found by the depth-first search.
  did not end within 0.5 s, and was stopped.
""" + shown(program("never_ends"), 2, "preempt:1", time_limit="0.5")),
            ("yields_forever", ["--deviations", "0", "--steps", "100"], 1, f"""\
1 failing outcome, given by the one run.
What was run:
  first-in first-out order, twice
  depth-first: first-in first-out order alone; at least 102 more have more
    (--deviations 1 explores further)
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, a failure, given by 1 run:
  Fails: it did not end within 100 steps.
  output: none
  standard error:
    {step_message}
  thread_waitall never returned; did not end within 100 steps, and the library
    ended it.
""" + shown(program("yields_forever"), 1, steps=100)),
        ]
        for name, words, status, report in cases:
            with self.subTest(name):
                self.expect_report([*words, "--", *program(name)], status,
                                   f"Explored {command_line(program(name))}:\n{report}")

    def test_output_and_what_is_accepted(self):
        """What a run prints is no failure: own_output (A and B print their
        names) gives one outcome, in two variants, and exits 0, even in the
        default search (--seed 7: the tree of eight, whole, and 20 PCT and
        20 random runs before the depth-first search's first leaf and one of
        each for each of its 7, seeds 7 to 33, PCT's of depths 1, 2 and 3 in
        turn, 9 each, among 3 threads and 3 steps: at least 1 - (2/3)^9,
        1 - (8/9)^9 and 1 - (26/27)^9, 97.3 %, 65.3 % and 28.7 %; every run
        gives exit status 0, in either order). With --output-matters the
        three schedules that run B first print otherwise, and fail; with
        --accept-output one file per output accepted, a run fails unless it
        prints one of them. exit_status with --accept-status 0,7 fails in
        no order."""
        own_output, exit_status = [PROGRAMS, "own_output"], [PROGRAMS, "exit_status"]
        tree = """\
  depth-first: every schedule of the program, 7 besides first-in first-out
    order, with at most 3 deviations"""
        fifo_own = """\
  output:
    A
    B
  thread_waitall returned 0; exit status 0."""
        with tempfile.TemporaryDirectory() as folder:
            a_b, b_a = os.path.join(folder, "a_b"), os.path.join(folder, "b_a")
            for path, text in ((a_b, "A\nB\n"), (b_a, "B\nA\n")):
                with open(path, "w", encoding="utf-8") as file:
                    file.write(text)
            b_first = f"""\
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
{RAN_B.format(a="say_name", b="say_name")}  output:
    B
    A
  thread_waitall returned 0; exit status 0.
""" + shown(own_output, 2, "preempt:0,0,1")

            def b_first_fails(reason):
                return f"""\
1 failing outcome, given by 3 of the 8 runs: every one of the program's 8
  schedules was run.
What was run:
  first-in first-out order, twice
{tree}
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 5 runs:
{fifo_own}

Outcome 2, a failure, given by 3 runs:
  Fails: {reason}.
{b_first}"""

            cases = [
                (["--seed", "7"], own_output, 0, f"""\
No run fails: every one of the program's 8 schedules was run (62 runs).
What was run:
  first-in first-out order, twice
{tree}
  PCT: 27 runs (pct:SEED,DEPTH,3 for seeds 7 to 33), of depths 1 to 3 in turn;
    among 3 threads (the main thread with them) and 3 steps (first-in
    first-out order's choices), one run of depth d finds a bug of depth d with
    probability at least 1/(n k^(d-1)), so these find one of depth 1 at least
    97.3 %, of depth 2 at least 65.3 %, of depth 3 at least 28.7 %
  random: 27 runs (preempt-random:SEED for seeds 7 to 33)
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 62 runs (in 2 variants of what
  they printed):
{fifo_own}
"""),
                (["--deviations", "3", "--output-matters"], own_output, 1,
                 b_first_fails("what it printed is not what first-in first-out order prints")),
                (["--deviations", "3", "--accept-output", a_b], own_output, 1,
                 b_first_fails("its output is none of those accepted")),
                (["--deviations", "3", "--accept-output", a_b, "--accept-output", b_a], own_output, 0, f"""\
No run fails: every one of the program's 8 schedules was run.
What was run:
  first-in first-out order, twice
{tree}
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 5 runs:
{fifo_own}

Outcome 2, given by 3 runs:
{b_first}"""),
                (["--deviations", "3", "--accept-status", "0,7"], exit_status, 0, f"""\
No run fails: every one of the program's 8 schedules was run.
What was run:
  first-in first-out order, twice
{tree}
{DEVIATION}
{UNCHECKED}

Outcome 1, first-in first-out order's, given by 5 runs:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, given by 3 runs:
  The simplest schedule found, with 1 deviation: VELKTHREAD_SCHEDULE=preempt:0,0,1
  Found by the depth-first search.
{RAN_B.format(a="note_first", b="note_first")}  output: none
  thread_waitall returned 0; exit status 7.
""" + shown(exit_status, 2, "preempt:0,0,1")),
            ]
            for words, command, status, report in cases:
                with self.subTest(words):
                    self.expect_report([*words, "--", *command], status,
                                       f"Explored {command_line(command)}:\n{report}")

    # ---- Counting ----

    def test_schedules_counted_by_hand(self):
        """two_turns: A and B yield once each. First-in first-out order's
        choices: main's two set-aside points, thread_waitall's pick (A, B),
        the pick after A's yield (B, A) and after B's (A, B): S0 S0 P0 P0
        P0, each with one other position, so 5 are left out at 0
        deviations. At 1: preempt:1 (main set aside after making A, which
        yields to it; S1 P0 P0 S0 P0: 3 children after its deviation, the
        pick just after it leaving main out), preempt:0,1 (A, B and main
        ready: S0 S1 P0 P0 P0 P0 over three, three, three and two: 6),
        preempt:0,0,1 (B first: S0 S0 P1 P0 P0: 2), preempt:0,0,0,1 (A again
        after its yield, then B alone: 0) and preempt:0,0,0,0,1 (B again
        after its yield: 0): 5 schedules, and 11 left out."""
        command = [PROGRAMS, "two_turns"]
        for bound, runs, depth_first in (
                (0, "1 run", """\
  depth-first: first-in first-out order alone; at least 5 more have more
    (--deviations 1 explores further)"""),
                (1, "6 runs", """\
  depth-first: every schedule within 1 deviation, 5 besides first-in first-out
    order; at least 11 more have more (--deviations 2 explores further)""")):
            verdict = "No run fails of the one made." if bound == 0 else f"No run fails of the {runs} made."
            self.expect_report(["--deviations", str(bound), "--", *command], 0, f"""\
Explored {command_line(command)}:
{verdict}
What was run:
  first-in first-out order, twice
{depth_first}
{DEVIATION}
{UNCHECKED}
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by {runs}:
  output: none
  thread_waitall returned 0; exit status 0.
""")

    def test_budgets(self):
        """--max-runs counts first-in first-out order's two runs, which are
        made whatever the budget, and stops after its number: two_turns
        with one runner runs preempt:1 and preempt:0,1, the first two of
        its five with one deviation. --max-time starts no run after its
        time: slow takes 0.4 s a run, so after first-in first-out order's
        two runs, nothing else starts."""
        two_turns, slow = [PROGRAMS, "two_turns"], [PROGRAMS, "slow"]
        for words, command, verdict, runs, depth_first, stopped in (
                (["--max-runs", "4"], two_turns, "No run fails of the 3 runs made.", "3 runs", """\
  depth-first: first-in first-out order, and 2 of the schedules with 1
    deviation (that pass was under way)
""", "--max-runs 4"),
                (["--max-time", "0.1"], slow, "No run fails of the one made.", "1 run", "", "--max-time 0.1")):
            self.expect_report([*words, "--deviations", "1", "--jobs", "1", "--", *command], 0, f"""\
Explored {command_line(command)}:
{verdict}
What was run:
  first-in first-out order, twice
{depth_first}{DEVIATION}
{UNCHECKED}
Stopped by {stopped}.
{MAY_REMAIN}

Outcome 1, first-in first-out order's, given by {runs}:
  output: none
  thread_waitall returned 0; exit status 0.
""")

    def test_exit_statuses(self):
        """0: no run failed; 1: one did (the tests above); 2: a bad command
        line, a program that cannot be run or writes no log."""
        self.assertEqual(self.explore("--deviations", "1", "--", PROGRAMS, "two_turns")[0], 0)
        self.assertEqual(self.explore("--deviations", "1", "--", PROGRAMS, "exit_status")[0], 1)
        usage = "usage: velkthread-view explore [OPTION...] -- PROGRAM [ARG...]\n"
        see = " (see velkthread-view explore --help)\n" + usage
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "missing")
            cases = [
                ([], "give -- PROGRAM [ARG...]" + see),
                (["--log", "run.json"], "explore runs the program itself: give -- PROGRAM [ARG...], not --log" + see),
                (["--schedule", "replay:1", "--", PROGRAMS], "explore chooses the schedules itself: --schedule is "
                 "for the other subcommands" + see),
                (["--deviations", "two", "--", PROGRAMS], "argument --deviations: not a number: 'two'" + see),
                (["--random", "0", "--", PROGRAMS], "argument --random: not a positive number: '0'" + see),
                (["--shard", "3/2", "--seed", "1", "--", PROGRAMS],
                 "argument --shard: not a part K/N, K from 1 to N: '3/2'" + see),
                (["--shard", "1/2", "--", PROGRAMS], "--shard needs --seed S, the same in every part, so that "
                 "the parts run one search" + see),
                (["--output-matters", "--accept-output", missing, "--", PROGRAMS], "--output-matters and "
                 "--accept-output each say which outputs fail: give one" + see),
                (["--accept-status", "0,256", "--", PROGRAMS], "argument --accept-status: not exit statuses (0 to "
                 "255, separated by commas): '0,256'" + see),
                (["--accept-output", missing, "--", PROGRAMS],
                 f"cannot read --accept-output {missing}: No such file or directory\n"),
                (["--list-runs", os.path.join(missing, "runs"), "--", PROGRAMS],
                 f"cannot write --list-runs {missing}/runs: No such file or directory\n"),
                (["--", "no-such-program-anywhere"], "no-such-program-anywhere: no such program on PATH (only its "
                 "absolute folders are looked in)\n"),
                (["--", "/bin/true"], "/bin/true wrote no record of its run for the explorer: it does not use libvelkthread (its dynamic "
                 "section needs no libvelkthread); its exit status was 0\n"),
            ]
            for words, message in cases:
                self.assertEqual(self.explore(*words), (2, "", "velkthread-view: " + message), words)

    def test_malformed_record(self):
        """A run whose record is not what the library writes is refused,
        naming what is wrong (status 2), never passed over: the program
        copies in a record of two_turns with a field's line spoiled, or
        with its trace's stretch moved beyond the file's end."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "record")
            with sanitizer_logs(self) as environment:
                environment["VELKTHREAD_RECORD"] = path
                subprocess.run([PROGRAMS, "two_turns"], capture_output=True, env=environment, timeout=60,
                               check=True)
            with open(path, "rb") as record:
                data = record.read()
            layout_end = data.index(b"\n\n") + 2
            slots = (layout_end + 7) // 8 * 8
            trace_slot = slots + 8 * 3 + 24 * 3  # three numbers, then choice_kinds, _widths, _positions
            name = "the record of the run under VELKTHREAD_SCHEDULE=preempt:"
            cases = (
                (data.replace(b"array trace u64\n", b"array trace x64\n"),
                 f"{name}: its layout has a line that is no field: b'array trace x64'"),
                (data[:trace_slot] + struct.pack("<Q", len(data)) + data[trace_slot + 8:],
                 f"{name}: its array trace lies outside the file"),
            )
            for spoiled, message in cases:
                with open(path, "wb") as record:
                    record.write(spoiled)
                copy = f'cp {shlex.quote(path)} "$VELKTHREAD_RECORD"'
                self.assertEqual(self.explore("--", "/bin/sh", "-c", copy), (2, "", f"velkthread-view: {message}\n"),
                                 message)

    # ---- Progress, Ctrl-C, the temporary folder ----

    def test_progress_on_a_terminal(self):
        """On a terminal, an exploration that takes more than a second shows
        a line of progress, rewritten, and clears it before the report;
        elsewhere it says nothing (the tests above). slow, one runner, up to
        one deviation: seven runs of 0.4 s."""
        controller, terminal = pty.openpty()
        with sanitizer_logs(self) as environment:
            tool = subprocess.Popen([VIEW, "explore", "--deviations", "1", "--jobs", "1", "--", PROGRAMS, "slow"],
                                    stdout=subprocess.PIPE, stderr=terminal, env=environment)
            os.close(terminal)
            shown_text = b""
            while True:
                ready, _, _ = select.select([controller], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's other end is closed
                    break
                if not chunk:
                    break
                shown_text += chunk
            report = tool.communicate(timeout=60)[0]
            os.close(controller)
        self.assertEqual(tool.returncode, 0)
        self.assertTrue(report.startswith(b"Explored "), report)
        lines = shown_text.split(b"\r\x1b[K")
        self.assertEqual(lines[0], b"")
        self.assertEqual(lines[-1], b"")  # cleared
        for line in lines[1:-1]:
            self.assertRegex(line.decode(), r"^explore: [1-7] runs, [0-5] under way, 1 outcome \(0 failing\), \d+ s$")
        self.assertGreater(len(lines), 2)

    def test_interrupted(self):
        """Ctrl-C (SIGINT to the foreground group, programs included) or
        SIGTERM to the explorer: it stops its runs, prints what it found,
        says so, and leaves no program running and nothing in its folder."""
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with sanitizer_logs(self) as environment, tempfile.TemporaryDirectory() as scratch:
                environment["TMPDIR"] = scratch
                tool = subprocess.Popen([VIEW, "explore", "--jobs", "2", "--", PROGRAMS, "slow"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                                        start_new_session=True)
                time.sleep(1.0)  # first-in first-out order has run, twice, and two more are under way
                if number == signal.SIGINT:
                    os.killpg(tool.pid, number)
                else:
                    tool.send_signal(number)
                report, errors = tool.communicate(timeout=60)
                self.assertEqual((tool.returncode, errors), (status, "velkthread-view: interrupted\n"), number)
                expected = "Stopped by Ctrl-C" if number == signal.SIGINT else "Stopped by a signal"
                self.assertIn(expected, report)
                self.assertIn("Outcome 1, first-in first-out order's", report)
                self.assertEqual(leftovers(scratch), [])
                self.assertEqual(running_in(scratch), [])

    def test_nothing_left_behind(self):
        """Runs that end, that fail, that are stopped at the time limit and
        that are shrunk and checked leave nothing in the temporary folder
        (explore() checks it)."""
        for words in (["--deviations", "1", "--", PROGRAMS, "two_turns"],
                      ["--deviations", "1", "--", PROGRAMS, "killed"],
                      ["--deviations", "1", "--time-limit", "0.5", "--", PROGRAMS, "never_ends"],
                      ["--random", "5", "--seed", "1", "--", PROGRAMS, "exit_status"], ["--", "/bin/true"]):
            self.explore(*words)


if __name__ == "__main__":
    run_tests()
