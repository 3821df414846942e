"""velkthread-view on the programs: whole annotations worked out by hand from
the scheduling rules (the guide's among them), its timeline pictures
(checked as XML and, where Debian's chromium-headless-shell is installed,
as rendered by a real browser), its named log for Perfetto, and the
commands the README and the guide show, run as they are written.

Usage: view_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from support import arguments, run_tests, without_asan_notice

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "guide"))
import guide  # noqa: E402

BIN, SCENARIOS = arguments()
SOURCE = arguments.source
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAMS = os.path.join(SCENARIOS, "view_programs")
SVG = "{http://www.w3.org/2000/svg}"


def view(*words, cwd=None):
    result = subprocess.run([sys.executable, VIEW, *words], capture_output=True, text=True, check=False, cwd=cwd)
    if result.returncode != 0 or without_asan_notice(result.stderr):
        raise AssertionError(f"velkthread-view {' '.join(words)} failed ({result.returncode}): {result.stderr}")
    return result.stdout


def build_tree_folder(folder):
    """A working folder that holds only the build tree, as build/, and the
    README's first program, built as ./first."""
    work = os.path.join(folder, "work")
    os.mkdir(work)
    os.symlink(os.path.dirname(BIN), os.path.join(work, "build"))
    os.symlink(os.path.join(SCENARIOS, "readme_consumer"), os.path.join(work, "first"))
    return work


def lane_names(svg_text):
    root = ElementTree.fromstring(svg_text)
    return [t.text for t in root.iter(SVG + "text") if t.get("class") == "lane-name"]


class ViewTests(unittest.TestCase):
    maxDiff = None

    def test_guide_annotations(self):
        """The annotated traces the README and the guide show (of the first
        program, built as ./first, and of deadlock) are the tool's, the
        command run as it is written."""
        with tempfile.TemporaryDirectory() as folder:
            work = build_tree_folder(folder)
            for shown in guide.played_by("velkthread_view.guide_annotations"):
                words = shlex.split(shown.lines[0][len("$ "):])
                self.assertTrue(words[0].endswith("velkthread-view"), shown.lines[0])
                result = subprocess.run([sys.executable, VIEW, *words[1:]], capture_output=True, text=True,
                                        cwd=work, check=False)
                self.assertEqual((result.stdout, without_asan_notice(result.stderr), result.returncode),
                                 ("\n".join(shown.lines[1:]) + "\n", "", 0), shown.lines[0])

    def test_guide_picture(self):
        """The guide's picture of deadlock is what the tool draws now."""
        with open(os.path.join(SOURCE, "doc", "deadlock.svg"), encoding="utf-8") as picture:
            self.assertEqual(view("svg", "--", os.path.join(BIN, "deadlock")), picture.read())

    def test_guide_commands(self):
        """Every velkthread-view command of the guide's sh blocks runs as
        written, from a folder that holds only the build tree (as build/),
        writing nothing there: what it writes goes to /tmp, here a folder
        of the test's."""
        with tempfile.TemporaryDirectory() as folder:
            work, scratch = build_tree_folder(folder), os.path.join(folder, "tmp")
            os.mkdir(scratch)
            for shown in guide.played_by("velkthread_view.guide_commands"):
                for line in shown.lines:
                    self.run_shown(line, work, scratch)
            self.assertEqual(sorted(os.listdir(work)), ["build", "first"])
            self.assertEqual(sorted(os.listdir(scratch)), ["deadlock.svg", "lock_handoff.html", "named.json",
                                                           "run.html", "run.json", "run.out", "run.svg"])
            for picture in ("deadlock.svg", "run.svg"):
                ElementTree.parse(os.path.join(scratch, picture))
            with open(os.path.join(scratch, "named.json"), encoding="utf-8") as named:
                json.load(named)

    def run_shown(self, line, work, scratch):
        """Runs a command line of the guide in work, its /tmp/ in scratch:
        status 0 and nothing on standard error."""
        words = [word.replace("/tmp/", scratch + "/") for word in shlex.split(line)]
        environment = dict(os.environ)
        while "=" in words[0]:
            name, value = words.pop(0).split("=", 1)
            environment[name] = value
        stdout = subprocess.DEVNULL
        if ">" in words:
            at = words.index(">")
            stdout = open(words[at + 1], "wb")  # noqa: SIM115 (closed below)
            words = words[:at]
        if words[0].endswith("velkthread-view"):
            words = [sys.executable] + words
        try:
            result = subprocess.run(words, stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=work,
                                    env=environment, check=False)
        finally:
            if stdout is not subprocess.DEVNULL:
                stdout.close()
        self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""), line)

    def test_annotate_line_printer(self):
        """line_printer, whole: a sleeper that nobody is left to wake."""
        self.assertEqual(view("annotate", "--", os.path.join(BIN, "line_printer")), """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                 the main thread sets up the library
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates thread1(0); it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates thread2(0); it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_WAITALL              the main thread waits for the threads in thread_waitall
THREAD_WASH                 the scheduler starts and runs thread1(0)
THREAD_LOCK: lock aquired   thread1(0) takes lock lock
THREAD_UNLOCK: lock freed   thread1(0) frees lock lock
end of unlock               (the release is done; the caller keeps running)
back in wash                thread1(0) sleeps on condition ready1; the scheduler runs thread2(0)
THREAD_YIELD                signal on condition ready1 wakes thread1(0); thread2(0) yields: to the back of the ready queue
back in wash                the scheduler runs thread1(0)
THREAD_LOCK: lock aquired   thread1(0) takes lock lock
Line 1                      printed by thread1(0)
THREAD_UNLOCK: lock freed   thread1(0) frees lock lock
end of unlock               (the release is done; the caller keeps running)
back in wash                thread1(0) sleeps on condition ready1; the scheduler runs thread2(0)
THREAD_YIELD                signal on condition ready1 wakes thread1(0); thread2(0) yields: to the back of the ready queue
back in wash                the scheduler runs thread1(0)
THREAD_LOCK: lock aquired   thread1(0) takes lock lock
Line 2                      printed by thread1(0)
THREAD_UNLOCK: lock freed   thread1(0) frees lock lock
end of unlock               (the release is done; the caller keeps running)
back in wash                thread1(0) sleeps on condition ready1; the scheduler runs thread2(0)
thread2 complete            printed by thread2(0)
back in wash                thread2(0) returns: finished; the scheduler frees thread2(0)
killing peasent             (the scheduler reclaims the finished thread)
Deadlock occurred           nothing ready: back to the main thread; thread_waitall returns -1: threads are left, \
none of them ready; printed by the main thread

At the end:
  unfinished threads: 1 (running or ready: none)
  thread1(0) sleeps in thread_wait on condition ready1: only a thread_signal on ready1 wakes it; no thread is \
running or ready to signal ready1, so it is never woken, unless the main thread signals it.
""")

    def test_annotate_lost_signals(self):
        """lost_signals, whole: two signals that find nobody asleep, said
        once on the yield's line they precede (a note is not said twice in a
        row), each lost and harmless as nobody waits for it; then a signal
        that wakes the sleeper on another condition."""
        lost = "signal on condition nobodyWaits finds nobody asleep: lost, harmless when nobody was waiting for it"
        self.assertEqual(view("annotate", "--", PROGRAMS, "lost_signals"), f"""\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                 the main thread sets up the library
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates signals_in_vain(0); it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates sleeps(0); it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_WAITALL              the main thread waits for the threads in thread_waitall
THREAD_WASH                 the scheduler starts and runs signals_in_vain(0)
THREAD_YIELD                {lost}; signals_in_vain(0) yields: to the back of the ready queue
back in wash                the scheduler runs sleeps(0)
THREAD_LOCK: lock aquired   sleeps(0) takes lock guard
THREAD_UNLOCK: lock freed   sleeps(0) frees lock guard
end of unlock               (the release is done; the caller keeps running)
back in wash                sleeps(0) sleeps on condition wakeUp; the scheduler runs signals_in_vain(0)
back in wash                signal on condition wakeUp wakes sleeps(0); signals_in_vain(0) returns: finished; \
the scheduler frees signals_in_vain(0)
killing peasent             (the scheduler reclaims the finished thread)
THREAD_LOCK: lock aquired   the scheduler runs sleeps(0); sleeps(0) takes lock guard
woken                       printed by sleeps(0)
THREAD_UNLOCK: lock freed   sleeps(0) frees lock guard
end of unlock               (the release is done; the caller keeps running)
back in wash                sleeps(0) returns: finished; the scheduler frees sleeps(0)
killing peasent             (the scheduler reclaims the finished thread)
waitall returned 0          nothing ready: back to the main thread; thread_waitall returns 0: every thread \
finished; printed by the main thread

At the end:
  every thread finished; no lock is held
""")

    def test_annotate_ends_holding(self):
        """ends_holding, whole: a thread that returns holding a lock has its
        stack reclaimed and its record kept, since the lock still names it,
        and the lock stays held for good."""
        self.assertEqual(view("annotate", "--", PROGRAMS, "ends_holding"), """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                 the main thread sets up the library
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates keeps_the_lock(0); it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_WAITALL              the main thread waits for the threads in thread_waitall
THREAD_WASH                 the scheduler starts and runs keeps_the_lock(0)
THREAD_LOCK: lock aquired   keeps_the_lock(0) takes lock kept
back in wash                keeps_the_lock(0) returns: finished; the scheduler reclaims keeps_the_lock(0)'s stack; \
its record stays, since it still holds a lock
killing peasent             (the scheduler reclaims the finished thread)
waitall returned 0          nothing ready: back to the main thread; thread_waitall returns 0: every thread \
finished; printed by the main thread

At the end:
  every thread finished
  keeps_the_lock(0) finished while holding lock kept: a lock is released only by its holder, so it stays held \
for good.
""")

    def test_svg_lost_signals(self):
        """A lost signal is drawn as a cross that says, as the caption
        under the lanes does, that it is harmless when nobody was waiting
        for it; a picture without one has neither."""
        said = ("signal lost: a signal that found nobody asleep on its condition, which is harmless when nobody "
                "was waiting for it")
        root = ElementTree.fromstring(view("svg", "--", PROGRAMS, "lost_signals"))
        marks = [g for g in root.iter(SVG + "g") if g.get("class") == "lost"]
        titles = [g.findtext(SVG + "title") for g in marks]
        captions = [t.text for t in root.iter(SVG + "text") if t.get("class") == "caption"]
        # the legend's cross, then one for each of the two lost signals
        self.assertEqual((titles, captions), ([None, said, said], [said]))
        root = ElementTree.fromstring(view("svg", "--", os.path.join(BIN, "cond_wake")))
        captions = [t.text for t in root.iter(SVG + "text") if t.get("class") == "caption"]
        self.assertNotIn(said, captions)

    def test_annotate_own_output(self):
        """A program's own text, matched by bytes: its own THREAD_YIELD line
        is credited to it, text that is not UTF-8 and escape sequences are
        shown escaped, and a line it begins is finished by the library's
        piece."""
        result = subprocess.run([sys.executable, VIEW, "annotate", "--", PROGRAMS, "own_output"],
                                capture_output=True, check=False)
        self.assertEqual((result.returncode, without_asan_notice(result.stderr.decode())), (0, ""))
        a, b = "prints_like_the_library(0)", "prints_and_ends(0)"
        self.assertEqual(result.stdout.decode("utf-8"), f"""\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                      the main thread sets up the library
CONTEXT_ALLOC                    (its record and stack are allocated)
THREAD_CREATE                    the main thread creates {a}; it is ready
CONTEXT_ALLOC                    (its record and stack are allocated)
THREAD_CREATE                    the main thread creates {b}; it is ready
CONTEXT_ALLOC                    (its record and stack are allocated)
THREAD_WAITALL                   the main thread waits for the threads in thread_waitall
THREAD_WASH                      the scheduler starts and runs {a}
THREAD_YIELD                     printed by {a}
caf\u00e9 \\xe9\\xff                    printed by {a}
\\x1b[31mred\\x1b[0mTHREAD_YIELD   printed by {a}; {a} yields: to the back of the ready queue
back in wash                     the scheduler runs {b}
\\tB runs                         printed by {b}
back in wash                     {b} returns: finished; the scheduler frees {b}
killing peasent                  (the scheduler reclaims the finished thread)
A again                          the scheduler runs {a}; printed by {a}
back in wash                     {a} returns: finished; the scheduler frees {a}
killing peasent                  (the scheduler reclaims the finished thread)
waitall returned 0               nothing ready: back to the main thread; thread_waitall returns 0: every thread \
finished; printed by the main thread

At the end:
  every thread finished; no lock is held
""")

    def test_annotate_look_alikes(self):
        """A program that prints, right before each call, what the call is
        about to print (whole, or without its last line end, which the call's
        text then ends): each look-alike is credited to the program and each
        real piece to its call, by the bytes the log counts, whatever they
        read like."""
        result = subprocess.run([sys.executable, VIEW, "annotate", "--", PROGRAMS, "look_alikes"],
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""))
        f, s = "mimics_whole(0)", "mimics_cut(0)"
        self.assertEqual(result.stdout, f"""\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                                    printed by the main thread
CONTEXT_ALLOC                                  printed by the main thread
THREAD_INIT                                    the main thread sets up the library
CONTEXT_ALLOC                                  (its record and stack are allocated)
THREAD_CREATE                                  printed by the main thread
CONTEXT_ALLOCTHREAD_CREATE                     printed by the main thread; the main thread creates {f}; it is \
ready
CONTEXT_ALLOC                                  (its record and stack are allocated)
THREAD_CREATE                                  printed by the main thread
CONTEXT_ALLOC                                  printed by the main thread
THREAD_CREATE                                  the main thread creates {s}; it is ready
CONTEXT_ALLOC                                  (its record and stack are allocated)
THREAD_WAITALL                                 printed by the main thread
THREAD_WASHTHREAD_WAITALL                      printed by the main thread; the main thread waits for the \
threads in thread_waitall
THREAD_WASH                                    the scheduler starts and runs {f}
THREAD_LOCK: lock aquired                      printed by {f}
THREAD_LOCK: lock aquired                      {f} takes lock guard
THREAD_YIELD                                   printed by {f}
back in wash                                   printed by {f}
THREAD_YIELD                                   {f} yields: to the back of the ready queue
back in wash                                   the scheduler runs {s}
THREAD_LOCK: already heldTHREAD_LOCK: already held  printed by {s}; lock guard is held by {f}: {s} waits
back in wash                                   the scheduler runs {f}
THREAD_UNLOCK: lock given                      printed by {f}
end of unlock                                  printed by {f}
THREAD_UNLOCK: lock given                      {f}'s release hands guard to {s}, now ready
end of unlock                                  (the release is done; the caller keeps running)
THREAD_LOCK: already held                      printed by {f}
THREAD_LOCK: already held                      lock guard is held by {s}: {f} waits
back in wash                                   the scheduler runs {s}
THREAD_UNLOCK: lock given                      printed by {s}
end of unlockTHREAD_UNLOCK: lock given         printed by {s}; {s}'s release hands guard to {f}, now ready
end of unlock                                  (the release is done; the caller keeps running)
THREAD_LOCK: lock aquiredTHREAD_LOCK: lock aquired  printed by {s}; {s} takes lock spare
THREAD_UNLOCK: lock freed                      printed by {s}
end of unlockTHREAD_UNLOCK: lock freed         printed by {s}; {s} frees lock spare
end of unlock                                  (the release is done; the caller keeps running)
THREAD_UNLOCKend of unlockTHREAD_UNLOCKend of unlock  printed by {s}; {s} unlocks spare, which is free: nothing \
happens
THREAD_YIELD                                   printed by {s}
back in washTHREAD_YIELD                       printed by {s}; {s} yields: to the back of the ready queue
back in wash                                   the scheduler runs {f}
THREAD_UNLOCK: lock freed                      printed by {f}
end of unlock                                  printed by {f}
THREAD_UNLOCK: lock freed                      {f} frees lock guard
end of unlock                                  (the release is done; the caller keeps running)
THREAD_UNLOCKend of unlock                     printed by {f}
THREAD_UNLOCKend of unlock                     {f} unlocks guard, which is free: nothing happens
back in wash                                   printed by {f}
killing peasent                                printed by {f}
back in wash                                   {f} returns: finished; the scheduler frees {f}
killing peasent                                (the scheduler reclaims the finished thread)
THREAD_YIELDTHREAD_YIELD                       the scheduler runs {s}; printed by {s}; {s} yields, but nothing \
else is ready: it keeps running
back in wash                                   printed by {s}
killing peasentback in wash                    printed by {s}; {s} returns: finished; the scheduler frees {s}
killing peasent                                (the scheduler reclaims the finished thread)
THREAD_WAITALL                                 nothing ready: back to the main thread; thread_waitall returns \
0: every thread finished; printed by the main thread
THREAD_WAITALL                                 thread_waitall returns 0: every thread finished
waitall returned 0, then 0                     printed by the main thread
THREAD_LOCK: lock aquired                      the main thread takes lock guard
THREAD_LOCKerror: thread_lock: lock is already held by caller  printed by the main thread
THREAD_LOCKerror: thread_lock: lock is already held by caller  the main thread misuses the library: the process \
ends, status 1

At the end:
  every thread finished
  the main thread holds lock guard.
  the program ended: its exit status was 1
""")

    def test_annotate_outgrows_buffer(self):
        """A thread whose text outgrows stdout's buffer between two calls,
        and then flushes stdout itself before one: the log's count of the
        text before each call falls short, and the call's pieces are found
        after it."""
        result = subprocess.run([sys.executable, VIEW, "annotate", "--", PROGRAMS, "outgrows_buffer"],
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""))
        t = "outgrows_buffer(0)"
        lines = "".join(f"line {i:04d}, one of many between calls   printed by {t}\n" for i in range(3000))
        self.assertEqual(result.stdout, f"""\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                            the main thread sets up the library
CONTEXT_ALLOC                          (its record and stack are allocated)
THREAD_CREATE                          the main thread creates {t}; it is ready
CONTEXT_ALLOC                          (its record and stack are allocated)
THREAD_WAITALL                         the main thread waits for the threads in thread_waitall
THREAD_WASH                            the scheduler starts and runs {t}
{lines}THREAD_YIELD                           {t} yields, but nothing else is ready: it keeps running
flushed by the program                 printed by {t}
THREAD_YIELD                           {t} yields, but nothing else is ready: it keeps running
back in wash                           {t} returns: finished; the scheduler frees {t}
killing peasent                        (the scheduler reclaims the finished thread)
waitall returned 0                     nothing ready: back to the main thread; thread_waitall returns 0: every \
thread finished; printed by the main thread

At the end:
  every thread finished; no lock is held
""")

    def test_annotate_deviations(self):
        """A run under a schedule that leaves first-in first-out order
        twice: annotate says which schedule it is, names each deviation at
        its line and lists them after the lines. alice_and_bob's choices
        (the points where a context could be set aside, and the picks among
        more than one ready context): 1 and 2 the main thread's creates
        (alice(0) ready, then both), 3 the first pick, between alice(0) and
        bob(0): position 1 runs bob(0); 4 bob(0)'s lock and 5 its release,
        which sets it aside (alice(0) ready); 6 the pick between alice(0)
        and bob(0), past the list: alice(0), which adds its one (7, 8 go
        on) and says the tally, 2; then bob(0), resumed in its release,
        says 2 too."""
        result = subprocess.run([sys.executable, VIEW, "annotate", "--schedule", "preempt:0,0,1,0,1", "--",
                                 PROGRAMS, "alice_and_bob"], capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""))
        a, b = "alice(0)", "bob(0)"
        self.assertEqual(result.stdout, f"""\
Schedule: VELKTHREAD_SCHEDULE=preempt:0,0,1,0,1
THREAD_INIT                 the main thread sets up the library
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {a}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {b}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_WAITALL              the main thread waits for the threads in thread_waitall
THREAD_WASH                 the scheduler ran {b}, not the oldest ready, {a}; the scheduler starts and runs {b}
THREAD_LOCK: lock aquired   {b} takes lock tally_lock
THREAD_UNLOCK: lock freed   {b} frees lock tally_lock
end of unlock               (the release is done; the caller keeps running)
set aside                   {b} set aside after thread_unlock
back in wash                the scheduler runs {a}
THREAD_LOCK: lock aquired   {a} takes lock tally_lock
THREAD_UNLOCK: lock freed   {a} frees lock tally_lock
end of unlock               (the release is done; the caller keeps running)
alice made it 2             printed by {a}
back in wash                {a} returns: finished; the scheduler frees {a}
killing peasent             (the scheduler reclaims the finished thread)
bob made it 2               the scheduler runs {b}; printed by {b}
back in wash                {b} returns: finished; the scheduler frees {b}
killing peasent             (the scheduler reclaims the finished thread)
tally 2                     nothing ready: back to the main thread; thread_waitall returns 0: every thread \
finished; printed by the main thread

Where the run left first-in first-out order (2 deviations):
  choice 3: the scheduler ran {b}, not the oldest ready, {a}
  choice 5: {b} set aside after thread_unlock

At the end:
  every thread finished; no lock is held
""")

    def test_annotate_step_limit(self):
        """A program that never ends, stopped by --steps 4: its run from the
        start, the two threads' first four turns, then the library's stop
        before the fifth, said at its line and at the end, with what it
        leaves out; the library's message is passed on on standard error."""
        result = subprocess.run([sys.executable, VIEW, "annotate", "--steps", "4", "--", PROGRAMS, "never_ends"],
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, without_asan_notice(result.stderr)),
                         (0, "velkthread: VELKTHREAD_STEP_LIMIT: the program did not end within 4 steps (turns on "
                             "the processor)\n"))
        first, a, b = "yields_for_ever(0)", "yields_for_ever(0) (context 2)", "yields_for_ever(0) (context 3)"
        self.assertEqual(result.stdout, f"""\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT      the main thread sets up the library
CONTEXT_ALLOC    (its record and stack are allocated)
THREAD_CREATE    the main thread creates {first}; it is ready
CONTEXT_ALLOC    (its record and stack are allocated)
THREAD_CREATE    the main thread creates {b}; it is ready
CONTEXT_ALLOC    (its record and stack are allocated)
THREAD_WAITALL   the main thread waits for the threads in thread_waitall
THREAD_WASH      the scheduler starts and runs {a}
THREAD_YIELD     {a} yields: to the back of the ready queue
back in wash     the scheduler runs {b}
THREAD_YIELD     {b} yields: to the back of the ready queue
back in wash     the scheduler runs {a}
THREAD_YIELD     {a} yields: to the back of the ready queue
back in wash     the scheduler runs {b}
THREAD_YIELD     {b} yields: to the back of the ready queue
back in wash     the run has not ended within 4 steps (turns on the processor): the library stops it there

At the end:
  unfinished threads: 2 (running or ready: {a}, {b})
  the main thread waits in thread_waitall: the scheduler resumes it once nothing is ready.
  the program ended: its exit status was 1
  the run did not end within 4 steps (its step limit): the library stopped it there, so what it would have \
done after is left out
""")

    def test_annotate_cond_wake(self):
        """Every line of cond_wake is explained, and the signals wake the
        sleepers in the order they went to sleep."""
        text = view("annotate", "--", os.path.join(BIN, "cond_wake"))
        output = subprocess.run([os.path.join(BIN, "cond_wake")], capture_output=True, text=True,
                                check=True).stdout.split("\n")[:-1]
        schedule, *lines = text.split("\n")
        self.assertEqual(schedule, "Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)")
        for line, printed in zip(lines, output):
            self.assertTrue(line.startswith(printed), line)
            self.assertNotEqual(line[len(printed):].strip(), "", f"no explanation for {printed!r}")
        wakes = [w.split(" wakes ")[1].split(";")[0] for w in lines if " wakes " in w]
        self.assertEqual(wakes, [f"threadOne({i})" for i in range(5)])
        after = [line.strip() for line in lines[len(output):]]
        self.assertEqual(after, ["nothing ready: back to the main thread",
                                 "thread_waitall returns 0: every thread finished", "", "At the end:",
                                 "every thread finished; no lock is held", ""])

    def test_svg_well_formed(self):
        """Each demo's picture is well-formed SVG with a lane for every
        context, in order, and a cycle only where there is a deadlock."""
        cases = {
            "deadlock": ["threadLockAB(0)", "threadLockBA(1)"],
            "cond_wake": [f"threadOne({i})" for i in range(5)] + ["threadTwo(5)"],
            "line_printer": ["thread1(0)", "thread2(0)"],
            "ping_pong": ["threadOne(0)", "threadTwo(0)"],
        }
        for program, names in cases.items():
            text = view("svg", "--", os.path.join(BIN, program))
            self.assertEqual(lane_names(text), ["the main thread", "the scheduler"] + names, program)
            root = ElementTree.fromstring(text)
            cycles = [g for g in root.iter(SVG + "g") if g.get("class") == "cycle"]
            self.assertEqual(len(cycles), 1 if program == "deadlock" else 0, program)
            self.assertNotIn("<script", text)

    def test_svg_in_browser(self):
        """Rendered by Chromium: every lane's name shows, inside the picture
        and apart from the others, and the cycle of deadlock is drawn
        between the two threads' lanes."""
        browser = shutil.which("chromium-headless-shell", path="/usr/bin:/bin")
        if browser is None:
            self.skipTest("chromium-headless-shell is not installed (Debian: chromium-headless-shell)")
        picture = view("svg", "--", os.path.join(BIN, "deadlock"))
        page = ("<!DOCTYPE html><html><body style='margin:0'>" + picture + "<pre id='result'></pre><script>"
                "const svg = document.querySelector('svg'); const box = svg.getBoundingClientRect();"
                "const inside = r => r.width > 0 && r.height > 0 && r.left >= box.left && r.right <= box.right"
                " && r.top >= box.top && r.bottom <= box.bottom;"
                "const lanes = [...document.querySelectorAll('text.lane-name')].map(t => {"
                " const r = t.getBoundingClientRect(); return {name: t.textContent, inside: inside(r),"
                " top: r.top, bottom: r.bottom}; });"
                "const cycle = [...document.querySelectorAll('g.cycle path:not(.arrowhead)')].map(p => {"
                " const r = p.getBoundingClientRect(); return {inside: inside(r), top: r.top, bottom: r.bottom};"
                " });"
                "const caption = document.querySelector('text.caption').getBoundingClientRect();"
                "document.getElementById('result').textContent = JSON.stringify({lanes, cycle,"
                " caption: inside(caption)});"
                "</script></body></html>")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "deadlock.html")
            with open(path, "w", encoding="utf-8") as html:
                html.write(page)
            flags = ["--no-sandbox"] if os.geteuid() == 0 else []
            dom = subprocess.run([browser, *flags, "--disable-gpu", "--dump-dom", "file://" + path],
                                 capture_output=True, text=True, check=True, timeout=120).stdout
        start = dom.index("<pre id=\"result\">") + len("<pre id=\"result\">")
        result = json.loads(dom[start:dom.index("</pre>", start)].replace("&quot;", '"'))
        lanes = result["lanes"]
        self.assertEqual([lane["name"] for lane in lanes],
                         ["the main thread", "the scheduler", "threadLockAB(0)", "threadLockBA(1)"])
        self.assertTrue(all(lane["inside"] for lane in lanes), lanes)
        for upper, lower in zip(lanes, lanes[1:]):
            self.assertLessEqual(upper["bottom"], lower["top"], "lane names overlap")
        self.assertTrue(result["caption"], "the caption is cut off")
        # Two arrows, one from each thread's lane to the other's.
        self.assertEqual(len(result["cycle"]), 2)
        ab, ba = lanes[2], lanes[3]
        for arrow in result["cycle"]:
            self.assertTrue(arrow["inside"], arrow)
            self.assertLessEqual(arrow["top"], ab["bottom"])
            self.assertGreaterEqual(arrow["bottom"], ba["top"])

    def test_perfetto_names(self):
        """The log for Perfetto names the tracks and the locks after the
        program's functions and variables, keeps every record, and is a log
        the tool reads again."""
        named = view("perfetto", "--", os.path.join(BIN, "deadlock"))
        records = json.loads(named)
        names = {r["tid"]: r["args"]["name"] for r in records if r["name"] == "thread_name"}
        self.assertEqual(names, {0: "the scheduler", 1: "the main thread", 2: "threadLockAB(0)",
                                 3: "threadLockBA(1)"})
        blocks = [r["args"]["lock"] for r in records if r["name"] == "block"]
        self.assertEqual([b.split(" ")[0] for b in blocks], ["B", "A"])
        self.assertTrue(all(b.endswith(")") and "(deadlock+0x" in b for b in blocks), blocks)
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "events.json")
            with open(log, "wb") as out:
                subprocess.run([os.path.join(BIN, "deadlock")], stdout=subprocess.DEVNULL, check=True,
                               env=dict(os.environ, VELKTHREAD_EVENTS=log))
            with open(log, encoding="utf-8") as original:
                self.assertEqual(len(json.load(original)), len(records))
            again = os.path.join(folder, "named.json")
            with open(again, "w", encoding="utf-8") as out:
                out.write(named)
            self.assertEqual(len(json.loads(view("perfetto", "--log", again))), len(records))

    def test_saved_log(self):
        """A saved log and output give what a run by the tool gives."""
        program = os.path.join(BIN, "lock_handoff")
        with tempfile.TemporaryDirectory() as folder:
            log, output = os.path.join(folder, "events.json"), os.path.join(folder, "out")
            with open(output, "wb") as out:
                subprocess.run([program], stdout=out, check=True, env=dict(os.environ, VELKTHREAD_EVENTS=log))
            for subcommand in ("annotate", "svg", "html", "perfetto"):
                saved = view(subcommand, "--log", log,
                             *(["--output", output] if subcommand in ("annotate", "html") else []))
                self.assertEqual(saved, view(subcommand, "--", program), subcommand)

    def test_many_threads(self):
        """With thousands of threads the picture folds the lanes between the
        first and the last threads, and the annotation still ends with its
        summary."""
        text = view("svg", "--", os.path.join(BIN, "yield_loop"), "2000")
        names = lane_names(text)
        threads = [f"threadLoop({n})" for n in range(2000)]
        self.assertEqual(names, ["the main thread", "the scheduler"] + threads[:32] + ["1963 more threads"]
                         + threads[-5:])
        self.assertTrue(view("annotate", "--", os.path.join(BIN, "yield_loop"), "2000").endswith(
            "At the end:\n  every thread finished; no lock is held\n"))


if __name__ == "__main__":
    run_tests()
