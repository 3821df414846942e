"""velkthread-view explore on the worked examples of examples/, the nine
demos, and the guide's explorations, played as the guide shows them.

Usage: examples_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]
"""

import os
import shlex
import subprocess
import sys
import tempfile

from exploring import (BIN, Exploring, outcomes, run_tests, sanitizer_logs, shown,
                       without_pieces)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "guide"))
import guide  # noqa: E402


class Examples(Exploring):

    def test_buggy_examples(self):
        """Each buggy example, explored within two deviations, gives one
        failing outcome beside first-in first-out order's, right; its
        simplest schedule worked out from the example's own comment, the
        rules and the set-aside points (the main thread makes the threads
        in the order of the file, each thread_create a set-aside point,
        then thread_waitall picks among them):
          buffer_if: the main thread set aside after it makes the late
            consumer (choice 2), before the producer: the late consumer's
            yield lets it make the producer behind it, so the late one is
            ahead of the consumer the producer wakes, and takes the item;
          buffer_one_condition: thread_waitall's pick (choice 4) and the
            one after the first consumer sleeps (choice 6) take each
            consumer before the producer: each finds the buffer empty and
            sleeps; the producer's first put wakes one, which takes it and
            wakes the other consumer, not the producer: all three sleep;
          increment_unlocked: thread_waitall's pick (choice 3) takes the
            late adder, whose yield lets the first read 0, then it reads 0
            too;
          philosophers_circle: thread_waitall's pick (choice 4) takes the
            late philosopher, whose yield puts him behind the others: each
            takes his left fork and yields, then each waits for his right.
        Each schedule, replayed, gives the outcome the report shows."""
        deadlock = "thread_waitall returned -1: threads were\n    left, none of them ready (a deadlock)"
        cases = [
            ("buffer_if", ["took 2 of 2 items, adding up to 3 (3 expected)"], "preempt:0,1", "it exited with status 1",
             ["    at choice 2: the main thread set aside after thread_create"],
             ["took 2 of 2 items, adding up to 1 (3 expected)"], "thread_waitall returned 0; exit status 1."),
            ("buffer_one_condition", ["took 2 of 2 items, adding up to 3 (3 expected)"], "preempt:0,0,0,1,0,1",
             f"it exited with status 1; {deadlock}",
             ["    at choice 4: the scheduler ran consumer(0) (context 3), not the oldest",
              "      ready, producer(0)",
              "    at choice 6: the scheduler ran consumer(0) (context 4), not the oldest",
              "      ready, producer(0)"],
             ["took 1 of 2 items, adding up to 1 (3 expected)", "thread_waitall returned -1: a thread never finished"],
             "thread_waitall returned -1; exit status 1."),
            ("increment_unlocked", ["counter is 2 (2 expected)"], "preempt:0,0,1", "it exited with status 1",
             ["    at choice 3: the scheduler ran late_adder(0), not the oldest ready,", "      adder(0)"],
             ["counter is 1 (2 expected)"], "thread_waitall returned 0; exit status 1."),
            ("philosophers_circle", ["3 of 3 philosophers ate"], "preempt:0,0,0,2",
             f"it exited with status 1; {deadlock}",
             ["    at choice 4: the scheduler ran philosopher(&seats[2]), not the oldest",
              "      ready, philosopher(&seats[0])"],
             ["0 of 3 philosophers ate", "thread_waitall returned -1: the others wait for a fork forever"],
             "thread_waitall returned -1; exit status 1."),
        ]
        for program, right, schedule, fails, where, wrong, ending in cases:
            with self.subTest(program):
                command = [os.path.join(BIN, program)]
                status, report, errors = self.explore("--deviations", "2", "--", *command)
                self.assertEqual((status, errors), (1, ""))
                (first, first_lines), (other, other_lines) = outcomes(report)
                self.assertRegex(first, r"^Outcome 1, first-in first-out order's, given by \d+ runs:$")
                self.assertEqual(first_lines, ["  output:"] + [f"    {line}" for line in right]
                                 + ["  thread_waitall returned 0; exit status 0."])
                self.assertRegex(other, r"^Outcome 2, a failure, given by \d+ runs?:$")
                deviations = sum(1 for position in schedule.partition(":")[2].split(",") if position != "0")
                self.assertEqual("\n".join(other_lines) + "\n", f"""\
  Fails: {fails}.
  The simplest schedule found, with {deviations} deviation{"s" if deviations > 1 else ""}: VELKTHREAD_SCHEDULE={schedule}
  Found by the depth-first search.
  Where it leaves first-in first-out order:
""" + "".join(f"{line}\n" for line in where) + "  output:\n" + "".join(f"    {line}\n" for line in wrong)
                                 + f"  {ending}\n" + shown(command, 2, schedule))
                replayed = self.run_program(command, schedule)
                self.assertEqual(without_pieces(replayed.stdout), "".join(f"{line}\n" for line in wrong).encode())
                self.assertEqual(replayed.returncode, 1)

    def test_corrected_examples(self):
        """No schedule within two deviations makes a corrected example fail:
        one outcome, first-in first-out order's, right."""
        for program, right in (("buffer_while", "took 2 of 2 items, adding up to 3 (3 expected)"),
                               ("buffer_two_conditions", "took 2 of 2 items, adding up to 3 (3 expected)"),
                               ("increment_locked", "counter is 2 (2 expected)"),
                               ("philosophers_ordered", "3 of 3 philosophers ate")):
            with self.subTest(program):
                status, report, errors = self.explore("--deviations", "2", "--", os.path.join(BIN, program))
                self.assertEqual((status, errors), (0, ""))
                self.assertRegex(report.split("\n")[1], r"^No run fails of the \d+ runs made\.$")
                (first, lines), = outcomes(report)
                self.assertRegex(first, r"^Outcome 1, first-in first-out order's, given by \d+ runs:$")
                self.assertEqual(lines, ["  output:", f"    {right}", "  thread_waitall returned 0; exit status 0."])

    def test_demos(self):
        """Every demo explores within one deviation, and every outcome it
        reports is what its schedule gives when the demo is run under it
        (its own output, the trace taken out, and how it ended);
        first-in first-out order's is what the demo prints without a
        schedule, and fails in deadlock and line_printer, whose threads
        are left waiting (thread_waitall -1) in that order. yield_loop 2
        has two_turns' tree (explore_test.py: its printing is no choice):
        5 schedules of one deviation, 11 left out."""
        fifo_fails = {"deadlock", "line_printer"}
        for program, args in (("yield_loop", ["2"]), ("counter", ["3", "2"]), ("two_counters", ["2", "2"]),
                              ("lock_handoff", []), ("deadlock", []), ("cond_order", []), ("cond_wake", []),
                              ("ping_pong", []), ("line_printer", [])):
            with self.subTest(program):
                command = [os.path.join(BIN, program), *args]
                status, report, errors = self.explore("--deviations", "1", "--", *command)
                self.assertEqual(errors, "")
                found = outcomes(report)
                failing = [heading for heading, _ in found if ", a failure," in heading]
                self.assertEqual(status, 1 if failing else 0)
                self.assertEqual(found[0][0].startswith("Outcome 1, first-in first-out order's, a failure,"),
                                 program in fifo_fails)
                if program == "yield_loop":
                    self.assertIn("""
  depth-first: every schedule within 1 deviation, 5 besides first-in first-out
    order; at least 11 more have more (--deviations 2 explores further)
""", report)
                for heading, lines in found:
                    schedule = next((line.split("VELKTHREAD_SCHEDULE=")[1] for line in lines
                                     if line.startswith("  The simplest schedule found")), None)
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
            shown_lines = shown_lines[:20] + [f"    ... ({len(shown_lines) - 20:,} more lines)"]
        at = lines.index("  output:") if "  output:" in lines else lines.index("  output: none")
        expected = ["  output:"] + shown_lines if shown_lines else ["  output: none"]
        self.assertEqual(lines[at:at + len(expected)], expected, (command, schedule))
        ending = lines[at + len(expected)]
        self.assertTrue(ending.endswith(f"; exit status {run.returncode}."), (command, schedule, ending))

    def test_guide(self):
        """The guide's explorations and the runs it shows are the tool's and
        the programs' own output, run from the source tree as written (a
        block of a command and what it prints; "..." stands for lines left
        out)."""
        blocks = [(shown_block.lines[0][len("$ "):], shown_block.lines[1:])
                  for shown_block in guide.played_by("explore.guide")]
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
