"""velkthread-view explore, and the library's side of it: the picks the
event log records under VELKTHREAD_SCHEDULE, runs replayed byte for byte,
whole reports of scenario programs whose outcomes differ in one thing only
(explore_programs.c), the schedules of a small program counted by hand, the
budgets, the exit statuses, the progress line, Ctrl-C, the worked examples
of examples/, the nine demos, and the guide's explorations.

Usage: explore_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]

Every expected report below is worked out from the scheduling rules: the
choices a run makes (the picks where more than one context is ready), the
schedules that differ from it after its last deviation, and what each
schedule's run prints. The programs' sanitizer logs, in a build with the
sanitizers, go to files of their own (so that a program's standard error,
part of an outcome, is its own) and a report in them fails the test.
"""

import contextlib
import glob
import os
import pty
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "events"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "guide"))
import guide  # noqa: E402
from support import Log, arguments, run_tests, running_in  # noqa: E402

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAMS = os.path.join(SCENARIOS, "explore_programs")
SCHEDULE_SCENARIOS = os.path.join(SCENARIOS, "schedule_scenarios")

# The viewer's subcommands the report names to show a run.
DRAWN_BY = ["annotate", "svg", "html"]

# The trace pieces the library prints (doc/guide/the-trace.md, "Reading the
# trace"): what a run's standard output holds besides the program's own
# text. None of the demos and examples prints text that holds one.
PIECES = sorted(["THREAD_INIT\n", "CONTEXT_ALLOC\n", "THREAD_CREATE\n", "THREAD_WAITALL\n", "THREAD_WASH\n",
                 "THREAD_YIELD\n", "back in wash\n", "killing peasent\n", "THREAD_LOCK", ": lock aquired\n",
                 ": already held\n", "THREAD_UNLOCK", ": lock freed\n", ": lock given\n", "end of unlock\n"],
                key=len, reverse=True)

EXHAUSTIVE_2 = """\
Every schedule within 2 deviations from first-in first-out order (a deviation:
a choice of any ready context but the oldest): the bound left none out, so
these are all of the program's schedules."""


def without_pieces(output):
    """A run's standard output without the library's trace pieces."""
    for piece in PIECES:
        output = output.replace(piece.encode(), b"")
    return output


def command_line(words):
    return shlex.join(words)


def shown(command, number, value, stop=""):
    """The lines that tell how to run and see outcome number's schedule
    (stop: the options that stop a run that does not end)."""
    lines = [f"  Run it:   VELKTHREAD_SCHEDULE={value} {command_line(command)}"]
    for index, name in enumerate(DRAWN_BY):
        to = {"svg": f" --to outcome-{number}.svg", "html": f" --to outcome-{number}.html"}.get(name, "")
        lines.append(f"  {'See it:' if index == 0 else '':<8}  velkthread-view {name} --schedule {value}{stop}{to} -- "
                     f"{command_line(command)}")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def sanitizer_logs(test):
    """The environment for a run whose programs' sanitizer logs go to files
    of a folder of their own; on leaving, a test failure for any report in
    them but AddressSanitizer's notice about swapcontext."""
    with tempfile.TemporaryDirectory() as folder:
        environment = dict(os.environ)
        for name, options in (("ASAN_OPTIONS", f"detect_leaks=1:log_path={folder}/asan"),
                              ("UBSAN_OPTIONS", f"print_stacktrace=1:halt_on_error=1:log_path={folder}/ubsan")):
            environment[name] = ":".join(filter(None, [os.environ.get(name, ""), options]))
        yield environment
        reports = []
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            with open(path, encoding="utf-8", errors="replace") as log:
                reports += [line for line in log.read().splitlines()
                            if "ASan doesn't fully support makecontext/swapcontext" not in line]
        test.assertEqual(reports, [], "sanitizer reports")


def leftovers(folder):
    return sorted(os.listdir(folder))


class Explore(unittest.TestCase):
    maxDiff = None

    def explore(self, *words, timeout=120):
        """Runs velkthread-view explore WORDS with a temporary folder of its
        own, which must be empty afterwards: (status, stdout, stderr)."""
        with sanitizer_logs(self) as environment, tempfile.TemporaryDirectory() as scratch:
            environment["TMPDIR"] = scratch
            result = subprocess.run([VIEW, "explore", *words], capture_output=True, text=True, env=environment,
                                    timeout=timeout, check=False)
            self.assertEqual(leftovers(scratch), [], words)
        return result.returncode, result.stdout, result.stderr

    def expect_report(self, words, status, report):
        self.assertEqual(self.explore(*words), (status, report, ""), words)

    def run_program(self, command, schedule=None, log=None):
        """A run of command, under the schedule, with its log in log."""
        with sanitizer_logs(self) as environment:
            if schedule is not None:
                environment["VELKTHREAD_SCHEDULE"] = schedule
            if log is not None:
                environment["VELKTHREAD_EVENTS"] = log
            return subprocess.run(command, capture_output=True, env=environment, timeout=60, check=False)

    def logged_run(self, command, schedule=None):
        """(the run, its log read) of command under the schedule."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            result = self.run_program(command, schedule, path)
            with open(path, "rb") as log:
                return result, Log(log.read())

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
                                  ([os.path.join(BIN, "cond_wake")], "random:7")):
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
        """random:SEED gives the same run every time; the positions its log
        records, as a replay list, give the same bytes again, and the same
        picks."""
        for program in ("cond_wake", "lock_handoff", "philosophers_circle"):
            command = [os.path.join(BIN, program)]
            for seed in (1, 2, 3, 18446744073709551615):
                first, log = self.logged_run(command, f"random:{seed}")
                again = self.run_program(command, f"random:{seed}")
                picks = [(r["args"]["ready"], r["args"]["position"]) for r in log.records if r["name"] == "pick"]
                positions = [str(position) for ready, position in picks if ready > 1]
                replayed, replayed_log = self.logged_run(command, "replay:" + ",".join(positions))
                for run in (again, replayed):
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (first.returncode, first.stdout, first.stderr), (program, seed))
                self.assertEqual([(r["args"]["ready"], r["args"]["position"]) for r in replayed_log.records
                                  if r["name"] == "pick"], picks, (program, seed))

    # ---- Outcomes that differ in one thing ----

    def test_outcome_of_output_alone(self):
        """A and B print their names. The one choice (A, B ready) gives two
        schedules: A first, and replay:1, B first. They differ in the output
        alone."""
        command = [PROGRAMS, "own_output"]
        self.expect_report(["--", *command], 1, f"""\
Explored {command_line(command)}:
2 schedules run.
{EXHAUSTIVE_2}
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order alone:
  output:
    A
    B
  thread_waitall returned 0; exit status 0.

Outcome 2, given by 1 schedule; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:1
  output:
    B
    A
  thread_waitall returned 0; exit status 0.
""" + shown(command, 2, "replay:1"))

    def test_outcome_of_exit_status_alone(self):
        """The first thread to run decides the exit status (0 when A, 7 when
        B); nothing is printed. Two schedules, as for own_output."""
        command = [PROGRAMS, "exit_status"]
        self.expect_report(["--", *command], 1, f"""\
Explored {command_line(command)}:
2 schedules run.
{EXHAUSTIVE_2}
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order alone:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, given by 1 schedule; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:1
  output: none
  thread_waitall returned 0; exit status 7.
""" + shown(command, 2, "replay:1"))

    def test_outcome_of_waitall_alone(self):
        """A takes the first lock and yields, B the second and yields, each
        then takes the other's. First-in first-out: A, B, A blocks, B
        blocks: -1. Its choices: A B, B A, A B (then B alone), so the
        schedules with one deviation are replay:1, replay:0,1 and
        replay:0,0,1; replay:1 (B, A, B blocks, A blocks) makes the choices
        A B (after B yields), B A, so replay:1,1 and replay:1,0,1 follow it.
        Six schedules. replay:0,1 (A takes both) and replay:1,1 (B takes
        both) end with 0; the other four deadlock. Nothing is printed, and
        the exit status is 0 in each: thread_waitall's result alone differs."""
        command = [PROGRAMS, "waitall_result"]
        self.expect_report(["--", *command], 1, f"""\
Explored {command_line(command)}:
6 schedules run.
{EXHAUSTIVE_2}
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order and 3 other schedules:
  output: none
  thread_waitall returned -1; exit status 0.

Outcome 2, given by 2 schedules; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:0,1
  output: none
  thread_waitall returned 0; exit status 0.
""" + shown(command, 2, "replay:0,1"))

    def test_outcome_of_a_library_error(self):
        """A holds the lock across a yield; B releases it. First-in
        first-out: B's release while A holds it is misuse, status 1, and
        thread_waitall never returns. Its choices: A B, B A; replay:1 (B
        first: a release of a free lock, nothing) and replay:0,1 (A again:
        it releases, then B) end normally."""
        command = [PROGRAMS, "library_error"]
        self.expect_report(["--", *command], 1, f"""\
Explored {command_line(command)}:
3 schedules run.
{EXHAUSTIVE_2}
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order alone:
  output: none
  The library ended it: THREAD_UNLOCKerror: thread_unlock: caller not owner of lock
  thread_waitall never returned; exit status 1.

Outcome 2, given by 2 schedules; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:1
  output: none
  thread_waitall returned 0; exit status 0.
""" + shown(command, 2, "replay:1"))

    def test_outcome_of_a_signal(self):
        """B aborts unless A ran before it: replay:1 is killed by SIGABRT."""
        command = [PROGRAMS, "killed"]
        self.expect_report(["--", *command], 1, f"""\
Explored {command_line(command)}:
2 schedules run.
{EXHAUSTIVE_2}
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order alone:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, given by 1 schedule; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:1
  output: none
  thread_waitall never returned; killed by SIGABRT.
""" + shown(command, 2, "replay:1"))

    def test_a_run_that_never_ends(self):
        """A sets the turn, yields, and spins for good if the turn is still
        its own. First-in first-out: B takes the turn, A ends. Its choices:
        A B, then B A; replay:1 (B first) and replay:0,1 (A again) both
        leave A spinning, stopped at the time limit: one outcome, whose
        runs' choices are not known, so nothing below them is explored."""
        command = [PROGRAMS, "never_ends"]
        self.expect_report(["--time-limit", "0.5", "--", *command], 1, f"""\
Explored {command_line(command)}:
3 schedules run.
Every schedule within 2 deviations from first-in first-out order (a deviation:
a choice of any ready context but the oldest).
2 runs did not end, so the schedules that follow their choices were not
explored.
2 outcomes: 1 that first-in first-out order does not give.

Outcome 1, given by first-in first-out order alone:
  output: none
  thread_waitall returned 0; exit status 0.

Outcome 2, given by 2 schedules; the shortest, with 1 deviation: VELKTHREAD_SCHEDULE=replay:1
  The run did not end within 0.5 s, and was stopped.
""" + shown(command, 2, "replay:1", " --time-limit 0.5"))

    # ---- Counting ----

    def test_schedules_counted_by_hand(self):
        """two_turns: A and B yield once each (turns a1 a2, b1 b2), and a
        yield with nothing else ready does not switch. The schedules are the
        orders of the four turns with a1 before a2 and b1 before b2: six.
        First-in first-out (a1 b1 a2 b2) chooses three times between two
        ready threads, so with no deviation 3 schedules are left out (each
        the start of a subtree). With one: replay:1 (b1 a1 b2 a2),
        replay:0,1 (a1 a2 b1 b2) and replay:0,0,1 (a1 b1 b2 a2); replay:1
        still chooses twice after its deviation, so 2 are left out. With
        two: replay:1,1 (b1 b2 a1 a2) and replay:1,0,1 (b1 a1 a2 b2) too, all
        six, and nothing is left out."""
        command = [PROGRAMS, "two_turns"]
        for bound, runs, others, left in (
                (0, "1 schedule", "alone", """\
Every schedule within 0 deviations from first-in first-out order (a deviation:
a choice of any ready context but the oldest); the bound left out at least 3
more (--deviations 1 explores further)."""),
                (1, "4 schedules", "and 3 other schedules", """\
Every schedule within 1 deviation from first-in first-out order (a deviation:
a choice of any ready context but the oldest); the bound left out at least 2
more (--deviations 2 explores further)."""),
                (2, "6 schedules", "and 5 other schedules", EXHAUSTIVE_2)):
            self.expect_report(["--deviations", str(bound), "--", *command], 0, f"""\
Explored {command_line(command)}:
{runs} run.
{left}
1 outcome: every schedule gave what first-in first-out order gives.

Outcome 1, given by first-in first-out order {others}:
  output: none
  thread_waitall returned 0; exit status 0.
""")

    def test_budgets(self):
        """--max-runs stops after that many runs: two_turns after
        first-in first-out order and two more, with the schedules still
        waiting counted (one runner: replay:1, whose run adds replay:1,1 and
        replay:1,0,1, then replay:1,1; waiting: replay:0,1, replay:0,0,1,
        replay:1,0,1). --max-time starts no run after its time: slow takes
        0.4 s a run, so only first-in first-out order runs, and its three
        children wait."""
        two_turns, slow = [PROGRAMS, "two_turns"], [PROGRAMS, "slow"]
        for words, command, runs, others, stopped in (
                (["--max-runs", "3"], two_turns, "3 schedules", "and 2 other schedules",
                 "Stopped by --max-runs 3; at least 3 more were waiting."),
                (["--max-time", "0.1"], slow, "1 schedule", "alone",
                 "Stopped by --max-time 0.1; at least 3 more were waiting.")):
            self.expect_report([*words, "--jobs", "1", "--", *command], 0, f"""\
Explored {command_line(command)}:
{runs} run.
Schedules within 2 deviations from first-in first-out order (a deviation: a
choice of any ready context but the oldest), depth first.
{stopped}
1 outcome: every schedule gave what first-in first-out order gives.

Outcome 1, given by first-in first-out order {others}:
  output: none
  thread_waitall returned 0; exit status 0.
""")

    def test_exit_statuses(self):
        """0: every schedule gave first-in first-out order's outcome; 1: one
        did not (the tests above); 2: a bad command line, a program that
        cannot be run or writes no log."""
        self.assertEqual(self.explore("--", PROGRAMS, "two_turns")[0], 0)
        self.assertEqual(self.explore("--", PROGRAMS, "own_output")[0], 1)
        usage = "usage: velkthread-view explore [OPTION...] -- PROGRAM [ARG...]\n"
        cases = [
            ([], "give -- PROGRAM [ARG...] (see velkthread-view explore --help)\n" + usage),
            (["--log", "run.json"], "explore runs the program itself: give -- PROGRAM [ARG...], not --log (see "
             "velkthread-view explore --help)\n" + usage),
            (["--schedule", "replay:1", "--", PROGRAMS], "explore chooses the schedules itself: --schedule is for "
             "the other subcommands (see velkthread-view explore --help)\n" + usage),
            (["--seed", "3", "--", PROGRAMS], "--seed is for --random (see velkthread-view explore --help)\n" + usage),
            (["--random", "3", "--deviations", "1", "--", PROGRAMS], "--deviations is for the exhaustive "
             "exploration, not --random (see velkthread-view explore --help)\n" + usage),
            (["--random", "3", "--deviations", "2", "--", PROGRAMS], "--deviations is for the exhaustive "
             "exploration, not --random (see velkthread-view explore --help)\n" + usage),
            (["--deviations", "two", "--", PROGRAMS], "argument --deviations: not a number: 'two' (see "
             "velkthread-view explore --help)\n" + usage),
            (["--random", "0", "--", PROGRAMS], "argument --random: not a positive number: '0' (see "
             "velkthread-view explore --help)\n" + usage),
            (["--", "no-such-program-anywhere"], "no-such-program-anywhere: no such program on PATH (only its "
             "absolute folders are looked in)\n"),
            (["--", "/bin/true"], "/bin/true wrote no event log: it does not use libvelkthread (its dynamic "
             "section needs no libvelkthread); its exit status was 0\n"),
        ]
        for words, message in cases:
            self.assertEqual(self.explore(*words), (2, "", "velkthread-view: " + message), words)

    def test_malformed_log(self):
        """A run whose log is not what the library writes: an event without
        an argument the explorer reads is refused, naming it (status 2). The
        program copies in a log of two_turns whose first pick has lost its
        "ready", blanked so that every record stays where it was."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            self.run_program([PROGRAMS, "two_turns"], "replay:", path)
            with open(path, "rb") as log:
                data = log.read()
            ready = data.index(b'"args":{"ready":2,') + len(b'"args":{')
            data = data[:ready] + b" " * len(b'"ready":2,') + data[ready + len(b'"ready":2,'):]
            with open(path, "wb") as log:
                log.write(data)
            pick = data.index(b'{"name":"pick"')
            copy = f'cp {shlex.quote(path)} "$VELKTHREAD_EVENTS"'
            self.assertEqual(self.explore("--", "/bin/sh", "-c", copy),
                             (2, "", "velkthread-view: the log of the run under VELKTHREAD_SCHEDULE=replay:: byte "
                                     f"{pick}: the event 'pick' has no argument 'ready'\n"))

    # ---- Progress, Ctrl-C, the temporary folder ----

    def test_progress_on_a_terminal(self):
        """On a terminal, an exploration that takes more than a second shows
        a line of progress, rewritten, and clears it before the report;
        elsewhere it says nothing (the tests above)."""
        controller, terminal = pty.openpty()
        with sanitizer_logs(self) as environment:
            tool = subprocess.Popen([VIEW, "explore", "--jobs", "1", "--", PROGRAMS, "slow"],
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
            self.assertRegex(line.decode(), r"^explore: [1-6] schedules run, \d+ waiting \(at least [1-6] in all\), "
                                            r"1 outcome, \d+ s$")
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
                time.sleep(1.0)  # first-in first-out order has run, and two more are under way
                if number == signal.SIGINT:
                    os.killpg(tool.pid, number)
                else:
                    tool.send_signal(number)
                report, errors = tool.communicate(timeout=60)
                self.assertEqual((tool.returncode, errors), (status, "velkthread-view: interrupted\n"), number)
                expected = "Stopped by Ctrl-C" if number == signal.SIGINT else "Stopped by a signal"
                self.assertIn(expected, report)
                self.assertIn("Outcome 1, given by first-in first-out order", report)
                self.assertEqual(leftovers(scratch), [])
                self.assertEqual(running_in(scratch), [])

    def test_nothing_left_behind(self):
        """Runs that end, that fail and that are stopped at the time limit
        leave nothing in the temporary folder (explore() checks it)."""
        for words in (["--", PROGRAMS, "two_turns"], ["--", PROGRAMS, "killed"],
                      ["--time-limit", "0.5", "--", PROGRAMS, "never_ends"], ["--", "/bin/true"]):
            self.explore(*words)

    # ---- The worked examples ----

    def outcomes(self, report):
        """The report's outcomes: (heading, the lines after it)."""
        blocks = report.split("\n\n")[1:]
        return [(block.split("\n")[0], block.rstrip("\n").split("\n")[1:]) for block in blocks]

    def test_buggy_examples(self):
        """Each buggy example gives two outcomes: first-in first-out order's,
        right, and the bug, with its shortest schedule worked out from the
        example's own comment and the rules:
          buffer_if: the third choice (the producer or the late consumer,
            after its first yield) takes the late consumer, which yields
            again before the producer puts 1 and wakes the first consumer:
            the late one then runs first, takes 1, and the woken one takes
            from the empty buffer;
          buffer_one_condition: the first two choices take both consumers
            before the producer (each finds the buffer empty and sleeps);
            the producer's first put wakes one, which takes it and wakes
            the other consumer, not the producer: all three sleep;
          increment_unlocked: the first choice takes the late adder, whose
            yield lets the first read 0, then it reads 0 too;
          philosophers_circle: the first choice takes the late philosopher,
            whose yield puts him behind the others: each takes his left fork
            and yields, then each waits for his right.
        Each schedule, replayed, gives the outcome the report shows."""
        took = "took 2 of 2 items, adding up to 3 (3 expected)"
        cases = [
            ("buffer_if", [took], "replay:0,0,1", 1, ["took 2 of 2 items, adding up to 1 (3 expected)"],
             "thread_waitall returned 0; exit status 1."),
            ("buffer_one_condition", [took], "replay:1,1", 2,
             ["took 1 of 2 items, adding up to 1 (3 expected)", "thread_waitall returned -1: a thread never finished"],
             "thread_waitall returned -1; exit status 1."),
            ("increment_unlocked", ["counter is 2 (2 expected)"], "replay:1", 1, ["counter is 1 (2 expected)"],
             "thread_waitall returned 0; exit status 1."),
            ("philosophers_circle", ["3 of 3 philosophers ate"], "replay:2", 1,
             ["0 of 3 philosophers ate", "thread_waitall returned -1: the others wait for a fork forever"],
             "thread_waitall returned -1; exit status 1."),
        ]
        for program, right, schedule, deviations, wrong, ending in cases:
            command = [os.path.join(BIN, program)]
            status, report, errors = self.explore("--", *command)
            self.assertEqual((status, errors), (1, ""), program)
            self.assertIn(EXHAUSTIVE_2.split("):")[0], report)
            (first, first_lines), (other, other_lines) = self.outcomes(report)
            self.assertRegex(first, r"^Outcome 1, given by first-in first-out order and \d+ other schedules:$")
            self.assertEqual(first_lines, ["  output:"] + [f"    {line}" for line in right]
                             + ["  thread_waitall returned 0; exit status 0."], program)
            self.assertRegex(other, rf"^Outcome 2, given by \d+ schedules?; the shortest, with {deviations} "
                                    rf"deviations?: VELKTHREAD_SCHEDULE={schedule}$")
            self.assertEqual(other_lines, ["  output:"] + [f"    {line}" for line in wrong] + [f"  {ending}"]
                             + shown(command, 2, schedule).rstrip("\n").split("\n"), program)
            replayed = self.run_program(command, schedule)
            self.assertEqual(without_pieces(replayed.stdout), "".join(f"{line}\n" for line in wrong).encode())
            self.assertEqual(replayed.returncode, 1)

    def test_corrected_examples(self):
        """Each corrected example gives one outcome, first-in first-out
        order's, under every schedule within the default bound."""
        for program, right in (("buffer_while", "took 2 of 2 items, adding up to 3 (3 expected)"),
                               ("buffer_two_conditions", "took 2 of 2 items, adding up to 3 (3 expected)"),
                               ("increment_locked", "counter is 2 (2 expected)"),
                               ("philosophers_ordered", "3 of 3 philosophers ate")):
            status, report, errors = self.explore("--", os.path.join(BIN, program))
            self.assertEqual((status, errors), (0, ""), program)
            self.assertIn("1 outcome: every schedule gave what first-in first-out order gives.\n", report)
            (first, lines), = self.outcomes(report)
            self.assertRegex(first, r"^Outcome 1, given by first-in first-out order and \d+ other schedules:$")
            self.assertEqual(lines, ["  output:", f"    {right}", "  thread_waitall returned 0; exit status 0."])

    # ---- The demos ----

    def test_demos(self):
        """Every demo explores, and every outcome it reports is what its
        schedule gives when the demo is run under it (its own output, the
        trace taken out, and how it ended); first-in first-out order's is
        what the demo prints without a schedule. Where the tree is small,
        its size is worked out: yield_loop 2 (two threads of two turns: six
        orders, as two_turns), counter 3 2 (three threads that run whole:
        the six orders of three, the last with two deviations, one outcome),
        deadlock (as waitall_result, every order printing its own lines),
        cond_order and ping_pong (one choice, at the start: the second
        thread first signals nobody, waits, and the first waits too)."""
        worked_out = {"yield_loop": (6, 6), "counter": (6, 1), "deadlock": (6, 6), "cond_order": (2, 2),
                      "ping_pong": (2, 2)}
        for program, args in (("yield_loop", ["2"]), ("counter", ["3", "2"]), ("two_counters", ["2", "2"]),
                              ("lock_handoff", []), ("deadlock", []), ("cond_order", []), ("cond_wake", []),
                              ("ping_pong", []), ("line_printer", [])):
            command = [os.path.join(BIN, program), *args]
            status, report, errors = self.explore("--", *command)
            self.assertEqual(errors, "", program)
            outcomes = self.outcomes(report)
            self.assertEqual(status, 0 if len(outcomes) == 1 else 1, program)
            if program in worked_out:
                runs, count = worked_out[program]
                self.assertTrue(report.startswith(f"Explored {command_line(command)}:\n{runs} schedules run.\n"
                                                  f"{EXHAUSTIVE_2}\n"), program)
                self.assertEqual(len(outcomes), count, program)
            for heading, lines in outcomes:
                schedule = None
                if "VELKTHREAD_SCHEDULE=" in heading:
                    schedule = heading.split("VELKTHREAD_SCHEDULE=")[1]
                self.check_outcome(command, schedule, lines)

    def check_outcome(self, command, schedule, lines):
        """The lines of an outcome are what a run under the schedule shows."""
        run = self.run_program(command, schedule)
        own = without_pieces(run.stdout).decode().split("\n")
        if own[-1]:
            own[-1] += "   (no line end)"
        else:
            own.pop()
        shown_lines = ["    " + line for line in own]
        if len(shown_lines) > 20:
            shown_lines = shown_lines[:20] + [f"    ... ({len(shown_lines) - 20} more lines)"]
        at = lines.index("  output:") if "  output:" in lines else lines.index("  output: none")
        expected = ["  output:"] + shown_lines if shown_lines else ["  output: none"]
        self.assertEqual(lines[at:at + len(expected)], expected, (command, schedule))
        ending = lines[at + len(expected)]
        self.assertTrue(ending.endswith(f"; exit status {run.returncode}."), (command, schedule, ending))

    # ---- The guide ----

    def test_guide(self):
        """The guide's explorations and the runs it shows are the tool's
        and the programs' own output, run from the source tree as written
        (a block of a command and what it prints; "..." stands for lines
        left out)."""
        blocks = [(shown.lines[0][len("$ "):], shown.lines[1:]) for shown in guide.played_by("explore.guide")]
        with tempfile.TemporaryDirectory() as folder:
            os.symlink(os.path.dirname(BIN), os.path.join(folder, "build"))
            for command, expected in blocks:
                words = shlex.split(command)
                with sanitizer_logs(self) as environment:
                    while "=" in words[0]:
                        name, value = words.pop(0).split("=", 1)
                        environment[name] = value
                    result = subprocess.run(words, capture_output=True, text=True, cwd=folder, env=environment,
                                            timeout=120, check=False)
                actual = result.stdout.rstrip("\n").split("\n")
                self.assertEqual(result.stderr, "", command)
                self.assert_shown(expected, actual, command)

    def assert_shown(self, expected, actual, what):
        """expected, its "..." lines aside, is actual's lines in order, each
        stretch between two "..." lines whole and in a row."""
        stretches = [[]]
        for line in expected:
            if line == "...":
                stretches.append([])
            else:
                stretches[-1].append(line)
        if len(stretches) == 1:
            self.assertEqual(expected, actual, what)
            return
        at = 0
        for stretch in stretches:
            for start in range(at, len(actual) - len(stretch) + 1):
                if actual[start:start + len(stretch)] == stretch:
                    at = start + len(stretch)
                    break
            else:
                self.fail(f"{what}: the guide shows lines the output does not have in that order: {stretch}")


if __name__ == "__main__":
    run_tests()
