"""What a run of velkthread-view leaves behind: nothing. The programs of
tests/explore/contain_programs.c leave a child and a daemon; whether the
run ends by itself, is stopped at the time limit or is killed from
outside, and whatever signal ends the viewer during the run, no process
that carries the test's marker is left, nor a file in the temporary
folder. A child's output is the program's.

Usage: view_contain_test.py --bin DIR --scenarios DIR [unittest arguments]

Each expected annotation is worked out from the rules of the trace and
what annotate says of each event (view_test.py has more); every wait is
for an event (containment.py).
"""

import itertools
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from containment import ENDINGS, PATIENCE, Scene, ended, kill_each_announced, started  # noqa: E402
from support import arguments, run_tests  # noqa: E402

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
CONTAIN = os.path.join(SCENARIOS, "contain_programs")

# Every annotation opens with the schedule it shows: first-in first-out
# order here.

# stays: it sets the library up, and never ends on its own.
STAYS = """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT     the main thread sets up the library
CONTEXT_ALLOC   (its record and stack are allocated)

At the end:
  every thread finished; no lock is held
  the program ended: {ending}
  the log has no end: the process was stopped, killed or crashed before it exited
"""

# leaves, in first-in first-out order: thread 0 yields to thread 1 and back,
# and each ends in turn.
LEAVES = """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT       the main thread sets up the library
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_CREATE     the main thread creates yields_once(0); it is ready
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_CREATE     the main thread creates yields_once(1); it is ready
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_WAITALL    the main thread waits for the threads in thread_waitall
THREAD_WASH       the scheduler starts and runs yields_once(0)
THREAD_YIELD      yields_once(0) yields: to the back of the ready queue
back in wash      the scheduler runs yields_once(1)
THREAD_YIELD      yields_once(1) yields: to the back of the ready queue
back in wash      the scheduler runs yields_once(0)
back in wash      yields_once(0) returns: finished; the scheduler frees yields_once(0)
killing peasent   (the scheduler reclaims the finished thread)
back in wash      the scheduler runs yields_once(1); yields_once(1) returns: finished; the scheduler frees \
yields_once(1)
killing peasent   (the scheduler reclaims the finished thread)
                  nothing ready: back to the main thread
                  thread_waitall returns 0: every thread finished

At the end:
  every thread finished; no lock is held
"""

# child_prints, in first-in first-out order: each child's line is in the
# output where it printed it, while its parent thread ran.
CHILD_PRINTS = """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT       the main thread sets up the library
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_CREATE     the main thread creates forks_a_child(0); it is ready
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_CREATE     the main thread creates forks_a_child(1); it is ready
CONTEXT_ALLOC     (its record and stack are allocated)
THREAD_WAITALL    the main thread waits for the threads in thread_waitall
THREAD_WASH       the scheduler starts and runs forks_a_child(0)
the child of 0    printed by forks_a_child(0)
THREAD_YIELD      forks_a_child(0) yields: to the back of the ready queue
back in wash      the scheduler runs forks_a_child(1)
the child of 1    printed by forks_a_child(1)
THREAD_YIELD      forks_a_child(1) yields: to the back of the ready queue
back in wash      the scheduler runs forks_a_child(0)
0 again           printed by forks_a_child(0)
back in wash      forks_a_child(0) returns: finished; the scheduler frees forks_a_child(0)
killing peasent   (the scheduler reclaims the finished thread)
1 again           the scheduler runs forks_a_child(1); printed by forks_a_child(1)
back in wash      forks_a_child(1) returns: finished; the scheduler frees forks_a_child(1)
killing peasent   (the scheduler reclaims the finished thread)
                  nothing ready: back to the main thread
                  thread_waitall returns 0: every thread finished

At the end:
  every thread finished; no lock is held
"""


class Containment(unittest.TestCase):
    maxDiff = None

    def test_run_ends_everything(self):
        """annotate of a run that leaves a child and a daemon: ending by
        itself, stopped at the time limit, or killed (SIGKILL) from
        outside, the run takes them with it, and is shown as it ran."""
        stopped = f"velkthread-view: {CONTAIN} did not end within 0.5 s: stopped; its log is read as far as it goes\n"
        cases = [("ends by itself", "leaves", [], False, LEAVES, ""),
                 ("stopped at the time limit", "stays", ["--time-limit", "0.5"], False,
                  STAYS.format(ending="it did not end within 0.5 s, so velkthread-view stopped it"), stopped),
                 ("killed from outside", "stays", [], True, STAYS.format(ending="it was killed by SIGKILL"), "")]
        for name, scenario, words, kill, annotation, said in cases:
            with self.subTest(name), Scene() as scene:
                tool = started([VIEW, "annotate", *words, "--", CONTAIN, scenario, scene.marker, scene.path],
                               scene.environment())
                output, errors = kill_each_announced(tool, scene) if kill else ended(tool)
                self.assertEqual((tool.returncode, output, errors), (0, annotation, said))
                self.assertEqual(scene.left_behind(), ([], [], []))

    def test_viewer_ended_by_a_signal(self):
        """Each signal, sent to the viewer's job while the program it runs
        waits for good, or is stopped (the viewer's end then leaves the
        group of the process that runs it orphaned with a stopped member,
        which the kernel hangs up): the viewer ends as the signal says, and
        the program, its child and its daemon with it."""
        for scenario, (number, status, said) in itertools.product(("stays", "stops"), ENDINGS):
            with self.subTest(scenario=scenario, signal=number.name), Scene() as scene:
                tool = started([VIEW, "svg", "--time-limit", str(PATIENCE), "--", CONTAIN, scenario, scene.marker,
                                scene.path], scene.environment())
                self.assertNotEqual(scene.announced(), [], "the program did not say it waits")
                os.killpg(tool.pid, number)
                self.assertEqual((*ended(tool), tool.returncode), ("", said, status))
                self.assertEqual(scene.left_behind(), ([], [], []))

    def test_output_of_a_child(self):
        """The lines the threads' children print (and their own exit
        status) are the program's, as in a plain run."""
        with Scene() as scene:
            tool = started([VIEW, "annotate", "--", CONTAIN, "child_prints"], scene.environment())
            self.assertEqual((*ended(tool), tool.returncode), (CHILD_PRINTS, "", 0))
            self.assertEqual(scene.left_behind(), ([], [], []))


if __name__ == "__main__":
    run_tests()
