"""A new event kind, added as CONTRIBUTING.md says, in a scratch copy of the
source tree: a row of lib/vocabulary.h and its emit<> where it happens
(here "probe", of one lock, at the end of thread_lock_init). The library
builds with it, warnings as errors, and a wrong argument at its site does
not; every tool of this build reads a log of that library that holds no
such event exactly as it reads the log of its own library, and names the
event, and where it lies, in one that does; and once the event has its row
in the tools' events.py, the scratch copy's tools read the log that holds
it as this build's read their own.

Each case builds the scratch library again (a Debug build of the library
alone, a few seconds) and runs the programs of this build with it
(LD_LIBRARY_PATH comes before their run path).

Usage: new_event_test.py --bin DIR --scenarios DIR --source DIR --cmake CMAKE
       [--configure=-DNAME=VALUE ...] [unittest arguments]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import arguments, run_tests

# The scratch build's own options, given as the build's (its compilers and
# sanitizers); taken out before support.arguments reads the rest.
_parser = argparse.ArgumentParser()
_parser.add_argument("--configure", action="append", default=[], help="a -D option for the scratch build")
_own, sys.argv[1:] = _parser.parse_known_args()
BIN, SCENARIOS = arguments()
SOURCE, CMAKE = arguments.source, arguments.cmake
if not SOURCE or not CMAKE:
    sys.exit("new_event_test.py: --source and --cmake are needed")
VIEW = os.path.join(BIN, "velkthread-view")

# The edits, each a line of the scratch copy and what goes after it; a line
# not found is the test's failure, named.
VOCABULARY_ROW = ('    EVENT(lost_signal, "lost signal", {"cond", cond})',
                  '    EVENT(probe, "probe", {"lock", lock})')
EMITTED = ("    event_log::emit<event_kind::lock_init>(lock);",
           "    event_log::emit<event_kind::probe>(lock);")
# The wrong argument: a condition where the row says a lock.
EMITTED_WRONG = ("    event_log::emit<event_kind::lock_init>(lock);",
                 "    event_log::emit<event_kind::probe>(static_cast<const cond_t *>(nullptr));")
EXPLAINED = ('        "lock init": Kind(LOCK, (), _lock_init, _quiet),',
             '        "probe": Kind(LOCK, (), _nothing, _quiet),')

UPDATE = "update velkthread-view to the version of the library that wrote the log"


def insert_after(path, edit):
    """Puts edit[1] on the line after edit[0] in the file; the line must be
    there, once, as a line of its own (a macro row's backslash aside)."""
    with open(path, encoding="utf-8") as source:
        lines = source.read().split("\n")
    found = [i for i, line in enumerate(lines) if line.rstrip(" \\") == edit[0]]
    if len(found) != 1:
        raise AssertionError(f"{path}: the line {edit[0].strip()!r} is not there once, to add the event after it")
    line = lines[found[0]]
    added = edit[1]
    if line.endswith("\\"):  # a row of a macro: the new row continues it too
        added = added.ljust(len(line) - 1) + "\\"
    lines.insert(found[0] + 1, added)
    with open(path, "w", encoding="utf-8") as source:
        source.write("\n".join(lines))


class Scratch:
    """A copy of the source tree with the new event, and its library built
    (status, the build's output) in build/bin."""

    def __init__(self, folder, edits):
        self.source = os.path.join(folder, "source")
        shutil.copytree(SOURCE, self.source, symlinks=True,
                        ignore=lambda where, names: [n for n in names if where == SOURCE and
                                                     (n.startswith("build") or n == ".git")])
        for path, edit in edits:
            insert_after(os.path.join(self.source, path), edit)
        self.build = os.path.join(folder, "build")
        self.library = os.path.join(self.build, "bin")
        self.view = os.path.join(self.library, "velkthread-view")
        configure = subprocess.run([CMAKE, "-S", self.source, "-B", self.build, "-DCMAKE_BUILD_TYPE=Debug",
                                    "-DVELKTHREAD_BUILD_TESTS=OFF", "-DVELKTHREAD_WERROR=ON", *_own.configure],
                                   capture_output=True, text=True, check=False)
        if configure.returncode != 0:
            raise AssertionError(f"the scratch copy does not configure:\n{configure.stdout}{configure.stderr}")
        built = subprocess.run([CMAKE, "--build", self.build, "--target", "velkthread", "-j", "2"],
                               capture_output=True, text=True, check=False)
        self.status, self.output = built.returncode, built.stdout + built.stderr

    def environment(self):
        return dict(os.environ, LD_LIBRARY_PATH=self.library)


# The notice a sanitizer build's programs print at their first switch names
# the process; the explorer shows it in its report too.
_ASAN_NOTICE = re.compile(rb"==[0-9]+==(WARNING: ASan doesn't fully support makecontext/swapcontext)")


def run(command, environment=None):
    """(status, standard output, standard error), the process's number in
    a sanitizer's notice left out."""
    result = subprocess.run(command, capture_output=True, check=False, env=environment)
    return (result.returncode, _ASAN_NOTICE.sub(rb"==\1", result.stdout),
            _ASAN_NOTICE.sub(rb"==\1", result.stderr))


def view(*words, environment=None, viewer=VIEW):
    return run([sys.executable, viewer, *words], environment)


def saved_run(folder, command, environment):
    """Runs the command with its log: (the log's path, its output's path)."""
    name = os.path.basename(command[0])
    log, output = os.path.join(folder, name + ".json"), os.path.join(folder, name + ".out")
    with open(output, "wb") as out:
        subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, check=False,
                       env=dict(environment, VELKTHREAD_EVENTS=log))
    return log, output


# The subcommands of velkthread-view that say what a run did, each on a
# program it runs itself (perfetto writes the log again, vocabulary and all);
# the explorer's search alone, which draws nothing at random.
SUBCOMMANDS = [("annotate",), ("svg",), ("html",), ("explore", "--deviations", "2")]


class NewEvent(unittest.TestCase):
    maxDiff = None

    def scratch(self, folder, edits):
        scratch = Scratch(folder, edits)
        self.assertEqual(scratch.status, 0, f"the library with the new event does not build:\n{scratch.output}")
        return scratch

    def test_tools_read_logs_without_it(self):
        """yield_loop creates no lock: its log under the new library holds
        no "probe", and every subcommand says exactly what it says of a run
        under this build's library."""
        with tempfile.TemporaryDirectory() as folder:
            scratch = self.scratch(folder, [("lib/vocabulary.h", VOCABULARY_ROW), ("lib/velkthread.cpp", EMITTED)])
            program = [os.path.join(BIN, "yield_loop"), "2"]
            for subcommand in SUBCOMMANDS:
                words = [*subcommand, "--", *program]
                self.assertEqual(view(*words, environment=scratch.environment()), view(*words), subcommand)
            # The log as the new library wrote it, and perfetto's copy of it.
            log, output = saved_run(folder, program, scratch.environment())
            with open(log, "rb") as text:
                self.assertIn(b'"probe":{"lock":"lock"}', text.read())
            for subcommand in ("annotate", "svg", "html"):
                words = [subcommand, "--log", log] + (["--output", output] if subcommand != "svg" else [])
                self.assertEqual(view(*words)[::2], (0, b""), subcommand)
            copy = os.path.join(folder, "named.json")
            self.assertEqual(view("perfetto", "--log", log, "--to", copy), (0, b"", b""))
            self.assertEqual(view("svg", "--log", copy)[::2], (0, b""))

    def test_tools_name_it_where_it_occurs(self):
        """deadlock makes two locks: every subcommand refuses its log at the
        first "probe", naming it, its offset and what to update, and leaves
        no result; the explorer, which reads the log of a run only to say
        its deviations in words, stops at the first such run."""
        with tempfile.TemporaryDirectory() as folder:
            scratch = self.scratch(folder, [("lib/vocabulary.h", VOCABULARY_ROW), ("lib/velkthread.cpp", EMITTED)])
            program = os.path.join(BIN, "deadlock")
            log, output = saved_run(folder, [program], scratch.environment())
            with open(log, "rb") as text:
                offset = text.read().index(b'{"name":"probe"')
            expected = (f"velkthread-view: {log}: byte {offset}: the event 'probe' is one this velkthread-view "
                        f"cannot explain: {UPDATE}\n").encode()
            result = os.path.join(folder, "result")
            for subcommand in ("annotate", "svg", "html", "perfetto"):
                words = [subcommand, "--log", log, "--to", result] + (["--output", output]
                                                                      if subcommand in ("annotate", "html") else [])
                self.assertEqual(view(*words), (2, b"", expected), subcommand)
                self.assertFalse(os.path.exists(result), subcommand)
            # The explorer, on the log of the first run it reads one of (a
            # run whose deviations its report says in words): a run that
            # could not be made, which stops the exploration.
            status, stdout, stderr = view("explore", "--deviations", "2", "--", program,
                                          environment=scratch.environment())
            self.assertEqual(status, 2)
            self.assertTrue(stdout.startswith(b"Explored "), stdout)
            self.assertRegex(stderr.decode(), "^velkthread-view: a run could not be made, under VELKTHREAD_SCHEDULE="
                             "[^ ]*: the log of the run under VELKTHREAD_SCHEDULE="
                             r"[^ ]*: byte [0-9]+: the event 'probe' is one this velkthread-view cannot explain: "
                             + re.escape(UPDATE) + "\n$")

    def test_explained_once_it_has_its_row(self):
        """With its row in events.py (it changes nothing and needs no
        words), the scratch copy's tools read deadlock's log under the new
        library whole: annotate and explore say exactly what this build's
        say under this build's library, the picture draws each probe as a
        step of its own, and the page names it."""
        with tempfile.TemporaryDirectory() as folder:
            scratch = self.scratch(folder, [("lib/vocabulary.h", VOCABULARY_ROW), ("lib/velkthread.cpp", EMITTED),
                                            ("python/velkthread_tools/events.py", EXPLAINED)])
            program = os.path.join(BIN, "deadlock")
            for subcommand in SUBCOMMANDS:
                words = [*subcommand, "--", program]
                read, own = view(*words, environment=scratch.environment(), viewer=scratch.view), view(*words)
                if subcommand[0] in ("annotate", "explore"):
                    # The explorer's commands name velkthread-view as it was run.
                    self.assertEqual((read[0], read[1].replace(scratch.view.encode(), b"VIEW"), read[2]),
                                     (own[0], own[1].replace(VIEW.encode(), b"VIEW"), own[2]), subcommand)
                    continue
                self.assertEqual((read[0], read[2]), (0, own[2]), subcommand)
                if subcommand[0] == "svg":  # one step per event: two locks made, two more
                    steps = [int(re.search(rb' data-steps="([0-9]+)"', svg)[1]) for svg in (read[1], own[1])]
                    self.assertEqual(steps[0], steps[1] + 2)
                else:
                    self.assertIn(b'"probe"', read[1])

    def test_wrong_argument_does_not_compile(self):
        """A condition given where the event's row says a lock: the library
        does not build, and the compiler names the line of the call."""
        with tempfile.TemporaryDirectory() as folder:
            scratch = Scratch(folder, [("lib/vocabulary.h", VOCABULARY_ROW), ("lib/velkthread.cpp", EMITTED_WRONG)])
            self.assertNotEqual(scratch.status, 0, "a wrong argument compiled")
            with open(os.path.join(scratch.source, "lib", "velkthread.cpp"), encoding="utf-8") as source:
                line = source.read().split("\n").index(EMITTED_WRONG[1]) + 1
            self.assertRegex(scratch.output, f"velkthread\\.cpp:{line}:")


if __name__ == "__main__":
    run_tests()
