"""The forking explorer: each leaf of a forked run prints, says and ends
byte for byte as a plain run of its schedule does, and an exploration by
forks gives the answers of one that starts the program afresh for every
run (--no-fork).

Usage: forking_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]
"""

import json
import os
import subprocess
import sys
import tempfile

from exploring import BIN, PROGRAMS, SOURCE, Exploring, run_tests, sanitizer_logs

sys.path.insert(0, os.path.join(SOURCE, "python"))
from velkthread_tools import run_record  # noqa: E402
from velkthread_tools.explore.forked import Server  # noqa: E402

FORKING = os.path.join(os.path.dirname(PROGRAMS), "forking_programs")
SCENARIOS = ("unflushed", "to_stderr", "exits_in_thread", "dies_of_signal", "deadlocks", "steps", "before_start",
             "forks_itself", "runs_a_program")
# The schedules of one deviation whose children a test forks from them: the
# first ones branch earliest, and have the most.
PARENTS = 4
# The step limit of every run: steps' endless yields reach it soon.
STEPS = 200
TIME_LIMIT = 20.0

WORKED_EXAMPLES = ("buffer_if", "buffer_one_condition", "increment_unlocked", "philosophers_circle", "buffer_while",
                   "buffer_two_conditions", "increment_locked", "philosophers_ordered")
DEMOS = (("yield_loop", "2"), ("counter", "3", "2"), ("two_counters", "2", "2"), ("lock_handoff",), ("deadlock",),
         ("cond_order",), ("cond_wake",), ("ping_pong",), ("line_printer",))


def value(positions):
    return "preempt:" + ",".join(str(position) for position in positions)


class Forking(Exploring):

    def plain_run(self, command, schedule, folder):
        """What a plain run of command under schedule printed, said and how
        it ended: (output, errors, status), its output in a file, as the
        explorer's runs have theirs."""
        with sanitizer_logs(self) as environment:
            environment.update(VELKTHREAD_SCHEDULE=schedule, VELKTHREAD_STEP_LIMIT=str(STEPS))
            output_path = os.path.join(folder, "plain.out")
            with open(output_path, "w+b") as output:
                run = subprocess.run(command, stdout=output, stderr=subprocess.PIPE, env=environment,
                                     timeout=60, check=False)
                output.seek(0)
                return output.read(), run.stderr, run.returncode

    def check_job(self, server, command, folder, parent, children):
        """Runs the job of parent (a list of positions) and its children
        [(index, position)] and compares each leaf with a plain run: the
        leaves' positions, each a list, as their records say they ran."""
        job, came = server.run(value(parent), STEPS, children, TIME_LIMIT)
        leaves = []
        for leaf, (index, position) in enumerate(children, 1):
            what = came.get(leaf)
            positions = parent[:index] + [0] * (index - len(parent)) + [position]
            if what is None or what[0] == "skipped":
                # The run had processes of its own there: made alone.
                self.assertEqual(os.path.basename(command[1]), "forks_itself", (positions, what))
                leaves += self.check_job(server, command, folder, positions, [])
                continue
            leaves.append(self.compare(server, command, folder, job, leaf, what, value(positions)))
        if not children:
            leaves.append(self.compare(server, command, folder, job, 0, came[0], value(parent)))
        return leaves

    def compare(self, server, command, folder, job, leaf, what, schedule):
        _, status, stopped = what
        self.assertFalse(stopped, schedule)
        output_path, errors_path, record_path = server.files(job, leaf)
        with open(output_path, "rb") as output, open(errors_path, "rb") as errors, \
                open(record_path, "rb") as record:
            forked = (output.read(), errors.read(), os.waitstatus_to_exitcode(status))
            ran = run_record.read(record.read(), record_path)
        for path in (output_path, errors_path, record_path):
            os.unlink(path)
        self.assertEqual(forked, self.plain_run(command, schedule, folder), schedule)
        return list(ran.choice_positions), list(ran.choice_widths)

    def test_each_leaf_as_a_plain_run(self):
        """Every schedule of one deviation of each scenario, and every one
        of two that branches from one of the first PARENTS of those, each
        forked from the run of its parent where it branches: its output,
        standard error and exit status are a plain run's under its
        VELKTHREAD_SCHEDULE value. A scenario whose run ends by a signal, a
        deadlock, exit in a thread or the step limit, prints before
        thread_libinit, to standard error, or with bytes in standard
        output's buffer at the fork; forks a child (a run that has one
        still when it would fork makes that child alone) or runs a
        program."""
        for scenario in SCENARIOS:
            command = [FORKING, scenario]
            with self.subTest(scenario), tempfile.TemporaryDirectory() as folder, sanitizer_logs(self) as environment:
                saved = dict(os.environ)
                os.environ.clear()
                os.environ.update(environment)
                server = Server(command, folder)
                try:
                    self.assertTrue(server.start(TIME_LIMIT), scenario)
                    (_, widths), = self.check_job(server, command, folder, [], [])
                    first = [child for _, child in self.children_of([], widths, 0)]
                    second = 0
                    leaves = self.check_job(server, command, folder, [], first)
                    for (index, _), (positions, widths_there) in list(zip(first, leaves))[:PARENTS]:
                        grandchildren = [child for _, child in self.children_of(positions, widths_there, index + 1)]
                        second += len(grandchildren)
                        self.check_job(server, command, folder, positions[:index + 1], grandchildren)
                    self.assertGreater(second, 0, scenario)
                finally:
                    server.stop()
                    os.environ.clear()
                    os.environ.update(saved)

    @staticmethod
    def children_of(positions, widths, start):
        """(the parent, (index, position)) of every schedule one deviation
        more than positions, after start."""
        for index in range(start, len(widths)):
            for position in range(1, widths[index]):
                yield positions[:index], (index, position)

    def same_answers(self, command, *words):
        """The JSON reports and run lists of command's exploration, forked
        and not, are equal, but for when (WHEN)."""
        answers = []
        for fork in ([], ["--no-fork"]):
            with tempfile.TemporaryDirectory() as folder:
                runs = os.path.join(folder, "runs")
                status, report, errors = self.explore(*fork, "--json", "--seed", "1", "--list-runs", runs, *words,
                                                      "--", *command)
                with open(runs, encoding="utf-8") as listed:
                    answers.append((status, _timeless(json.loads(report)), errors, sorted(listed)))
        self.assertEqual(answers[0], answers[1], command)
        self.assertIn(answers[0][0], (0, 1), answers[0][2])

    def test_same_answers_for_the_examples(self):
        """The worked examples, within two deviations, and with 20 PCT and
        20 random runs beside a search within one (the failures shrunk). (Under a
        budget of runs, how many each strategy makes depends on how many
        are under way when it is spent, forked or not.)"""
        for program in WORKED_EXAMPLES:
            with self.subTest(program):
                self.same_answers([os.path.join(BIN, program)], "--deviations", "2", "--jobs", "2")
                self.same_answers([os.path.join(BIN, program)], "--deviations", "1", "--pct", "20", "--random", "20",
                                  "--jobs", "2")

    def test_same_answers_for_the_demos(self):
        """The demos, within one deviation."""
        for program, *args in DEMOS:
            with self.subTest(program):
                self.same_answers([os.path.join(BIN, program), *args], "--deviations", "1", "--jobs", "2")

    def test_same_answers_for_the_scenarios(self):
        """The scenarios above, within two deviations."""
        for scenario in SCENARIOS:
            with self.subTest(scenario):
                self.same_answers([FORKING, scenario], "--deviations", "2", "--steps", str(STEPS), "--jobs", "2")


# What a report says of when, not of what: the seconds, and after how many
# runs each outcome was first found, which depends on the order in which
# the runs under way end.
WHEN = {"seconds", "first_found_after"}


def _timeless(report):
    """The JSON report without what it says of when."""
    if isinstance(report, dict):
        return {key: _timeless(item) for key, item in report.items() if key not in WHEN}
    if isinstance(report, list):
        return [_timeless(item) for item in report]
    return report


if __name__ == "__main__":
    run_tests()
