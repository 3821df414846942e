"""What an exploration leaves behind: nothing. The runs of
contain_programs.c leave a child and a daemon each; ended by any signal
during an exploration, or ending as it does, with its runs stopped at the
time limit or killed from outside, the explorer leaves no process that
carries the test's marker and nothing in its temporary folder. A program's
child prints into the program's output, and --jobs is capped by the cores
and the memory there are.

Usage: contain_test.py --bin DIR --scenarios DIR [unittest arguments]

Every wait is for an event: a program says on a FIFO that it is there, and
the explorer's standard error ends when its workers, which hold it, have
ended everything they started (tests/events/containment.py).
"""

import os
import re
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "events"))
from containment import ENDINGS, PATIENCE, Scene, ended, kill_each_announced, started  # noqa: E402
from support import arguments, run_tests  # noqa: E402

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
CONTAIN = os.path.join(SCENARIOS, "contain_programs")
TWO_TURNS = [os.path.join(SCENARIOS, "explore_programs"), "two_turns"]
# Workers enough to show that each ends with the explorer, and no more than
# the cores, which would lower them (test_jobs_capped).
JOBS = str(min(3, len(os.sched_getaffinity(0))))


class Containment(unittest.TestCase):
    maxDiff = None

    def test_explorer_ended_by_a_signal(self):
        """Each signal, sent to the explorer's job while JOBS workers are
        under way and a run waits for good, having left a child and a
        daemon: the explorer ends as the signal says (SIGTERM and Ctrl-C
        with a report), and every worker, program, child and daemon with
        it. The run that waits is one started afresh (leaves: a program
        with processes of its own before thread_libinit is not served by
        forks), or one forked where its schedule branches from a run that
        a fork server forked (leaves_late, by the depth-first search alone,
        whose siblings go together): its parent and its parent's parent
        are the program too."""
        for scenario, words, forked in (("leaves", [], False), ("leaves_late", ["--deviations", "1"], True)):
            for number, status, said in ENDINGS:
                with self.subTest(scenario=scenario, signal=number.name), Scene() as scene:
                    tool = started([VIEW, "explore", "--jobs", JOBS, "--time-limit", str(PATIENCE), *words, "--",
                                    CONTAIN, scenario, scene.marker, scene.path], scene.environment())
                    waiting = scene.announced()
                    self.assertNotEqual(waiting, [], "no run said it waits")
                    self.assertEqual(_forks_of_the_program(waiting[0]), 2 if forked else 0)
                    os.killpg(tool.pid, number)
                    report, errors = ended(tool)
                    self.assertEqual((tool.returncode, errors), (status, said))
                    # A report says what the runs ended so far gave, which the
                    # explorer's own tests check; killed, it writes none.
                    if status < 0:
                        self.assertEqual(report, "")
                    else:
                        self.assertTrue(report.startswith("Explored "), report)
                    self.assertEqual(scene.left_behind(), ([], [], []))

    def test_runs_end_everything(self):
        """Runs that end by themselves (first-in first-out order's), are
        stopped at the time limit, or are killed from outside (SIGKILL)
        while they wait: each run's child and daemon end with it."""
        cases = [("end by themselves", ["--max-runs", "1"], False, 0),
                 ("stopped at the time limit", ["--max-runs", "12", "--time-limit", "0.5"], False, 1),
                 ("killed from outside", ["--max-runs", "12", "--time-limit", str(PATIENCE)], True, 1)]
        for name, words, kill, status in cases:
            with self.subTest(name), Scene() as scene:
                tool = started([VIEW, "explore", "--jobs", JOBS, *words, "--", CONTAIN, "leaves", scene.marker,
                                scene.path], scene.environment())
                if kill:
                    report, errors = kill_each_announced(tool, scene)
                else:
                    report, errors = ended(tool)
                self.assertEqual((tool.returncode, errors), (status, ""), report)
                self.assertEqual(scene.left_behind(), ([], [], []))

    def test_runs_files_in_memory(self):
        """With no temporary folder named, a forked run's files are in a
        folder of its worker's own in /dev/shm, which the explorer's
        SIGKILL removes with everything else."""
        if _mount_kind("/dev/shm") != b"tmpfs":
            self.skipTest("skipped: /dev/shm is no tmpfs here")
        with Scene() as scene:
            environment = {name: value for name, value in scene.environment().items()
                           if name not in ("TMPDIR", "TEMP", "TMP")}
            tool = started([VIEW, "explore", "--jobs", "1", "--time-limit", str(PATIENCE), "--deviations", "1", "--",
                            CONTAIN, "leaves_late", scene.marker, scene.path], environment)
            waiting = scene.announced()
            self.assertNotEqual(waiting, [], "no run said it waits")
            output = os.readlink(f"/proc/{waiting[0]}/fd/1")
            folder = os.path.dirname(output)
            self.assertRegex(output, r"^/dev/shm/velkthread-explore-[^/]+/\d+\.\d+\.out$")
            os.killpg(tool.pid, signal.SIGKILL)
            ended(tool)
            self.assertFalse(os.path.exists(folder), folder)
            self.assertEqual(scene.left_behind(), ([], [], []))

    def test_output_of_a_child(self):
        """A program whose threads' children print their lines (and end
        with a status of their own) is explored as the same program that
        prints them itself: the report is the same, but for its name."""
        reports = []
        for scenario in ("child_prints", "prints_itself"):
            with Scene() as scene:
                tool = started([VIEW, "explore", "--deviations", "2", "--", CONTAIN, scenario], scene.environment())
                report, errors = ended(tool)
                reports.append((tool.returncode, report.replace(f"{CONTAIN} {scenario}", "PROGRAM"), errors))
                self.assertEqual(scene.sanitizer_reports(), [])
        self.assertEqual(reports[0], reports[1])

    def explored_as_one_at_a_time(self, cases):
        """Each case (name, the cores to run on, words, a regular expression
        that the whole standard error matches): an exploration with the
        words, on those cores, reports what one with one run at a time
        does (the same seed for both: its random runs are part of the
        report)."""
        with Scene() as scene:
            one_at_a_time = started([VIEW, "explore", "--seed", "1", "--jobs", "1", "--", *TWO_TURNS],
                                    scene.environment())
            expected = ended(one_at_a_time)[0]
        self.assertEqual(one_at_a_time.returncode, 0)
        for name, allowed, words, said in cases:
            with self.subTest(name), Scene() as scene:
                tool = started([VIEW, "explore", "--seed", "1", *words, "--", *TWO_TURNS], scene.environment(), allowed)
                report, errors = ended(tool)
                self.assertEqual((tool.returncode, report), (0, expected))
                self.assertRegex(errors, f"^{said}$")

    def test_jobs_capped(self):
        """--jobs above the cores this process may run on is lowered, said
        once on standard error; one within them, or none, is taken as it
        is."""
        core = sorted(os.sched_getaffinity(0))[:1]
        lowered = re.escape("velkthread-view: --jobs 3 lowered to 1: this process may run on 1 core\n")
        self.explored_as_one_at_a_time([("more than the cores", core, ["--jobs", "3"], lowered),
                                        ("as many as the cores", core, ["--jobs", "1"], ""),
                                        ("by default", core, [], "")])

    def test_jobs_capped_by_memory(self):
        """--jobs above what the memory available holds, a run being taken
        to need at least its log's bound (here the largest the library
        takes, 1 TiB), is lowered, said once on standard error."""
        cores = sorted(os.sched_getaffinity(0))[:2]
        if len(cores) < 2:
            self.skipTest("this process may run on one core only: the cores cap --jobs 2 before the memory")
        lowered = (r"velkthread-view: --jobs 2 lowered to 1: about \d+\.\d [GM]iB of memory is available, and a run "
                   r"is taken to need 1024\.\d GiB: its log's bound, and as much again as the explorer's own "
                   r"\d+\.\d MiB\n")
        self.explored_as_one_at_a_time([("more than the memory holds", cores, ["--jobs", "2", "--bound", str(1 << 40)],
                                         lowered)])


def _mount_kind(point):
    """The file system type of what is mounted on point (the last mount
    listed there), or None."""
    kind = None
    with open("/proc/self/mountinfo", "rb") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == point.encode():
                kind = fields[fields.index(b"-", 5) + 1]
    return kind


def _forks_of_the_program(pid):
    """How many of pid's ancestors in a row, from its parent up, are the
    program."""
    count = 0
    program = os.path.realpath(CONTAIN)
    while True:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            pid = int(stat.read().rsplit(b")", 1)[1].split()[1])
        if os.readlink(f"/proc/{pid}/exe") != program:
            return count
        count += 1


if __name__ == "__main__":
    run_tests()
