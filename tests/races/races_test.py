"""The race detector: programs built with ThreadSanitizer (the tsan and
clang-tsan presets) on the races students write (race_programs.c), the
nine demos and the worked examples, under first-in first-out order and
under every schedule of a short exploration; the gdb extension and the
viewer on such a build; a program of a user's own, built against the
installed library with pkg-config and with CMake; and the example of the
race detector's manual page, velkthread-races(7).

Usage: races_test.py --bin DIR --scenarios DIR --source DIR --symbolizer PATH
       --cmake CMAKE --build DIR --compiler ID [unittest arguments]

Each run is compared whole: its standard output (the demos' whole
transcript; for the other programs, their own lines, the library's trace
lines left out, which the transcript tests check), the summary of the
reports on its standard error (velkthread_tools.races: each race's two
accesses, their lines and functions, and the threads' names), which must be
all it writes there, and its exit status. Each expected summary is worked
out from the orders the library makes (lib/tool_hooks.h) and the order the
threads run in; a marker "line:NAME" in a program's source stands for the
line it is on.

The programs run with these ThreadSanitizer options:
  halt_on_error=0   every report of a run, not only the first (the default);
  exitcode=66       a run with a report ends with status 66 (the default),
                    apart from the programs' own 0, 1 and 2;
  external_symbolizer_path=PATH
                    the functions and lines of a report come from this
                    llvm-symbolizer, not from one looked up in PATH;
  atexit_sleep_ms=0 no wait at exit for the threads still alive: the
                    scheduler is always alive, and none of them runs again
                    once the process exits (the default waits 1 s).
No suppressions: nothing of the library's own is reported.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "events"))
from support import run_tests  # noqa: E402
from velkthread_tools.races import summary  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "man"))
import roff  # noqa: E402

import argparse  # noqa: E402

_parser = argparse.ArgumentParser()
for _name in ("--bin", "--scenarios", "--source", "--symbolizer", "--cmake", "--build", "--compiler"):
    _parser.add_argument(_name, required=True)
_known, _rest = _parser.parse_known_args()
if any(not word.startswith("-") and "." not in word for word in _rest):
    _parser.error(f"unexpected arguments: {_rest}")
sys.argv[1:] = _rest
BIN, SCENARIOS, SOURCE = (os.path.abspath(path) for path in (_known.bin, _known.scenarios, _known.source))
VIEW = os.path.join(BIN, "velkthread-view")
RACES = os.path.join(SCENARIOS, "race_programs")
RACES_SOURCE = os.path.join(SOURCE, "tests", "races", "race_programs.c")
# Clang 14's ThreadSanitizer runtime (a newer one than GCC 12's) reports
# fewer of the reads that race with an earlier write: where a read and a
# write of one line race with another thread's write (counter++), it
# reports the write; a read of a line of its own it may not report at all.
CLANG = _known.compiler == "Clang"
OPTIONS = f"halt_on_error=0:exitcode=66:external_symbolizer_path={_known.symbolizer}:atexit_sleep_ms=0"

# Whole lines of the library's trace (README, "Reading the trace").
TRACE_LINE = re.compile(r"(THREAD_INIT|CONTEXT_ALLOC|THREAD_CREATE|THREAD_WAITALL|THREAD_WASH|THREAD_YIELD|"
                        r"back in wash|killing peasent|THREAD_LOCK: (lock aquired|already held)|"
                        r"THREAD_UNLOCK(: lock (freed|given))?|end of unlock)")

# What ThreadSanitizer writes at exit after its reports, counted.
CLOSING = re.compile(r"ThreadSanitizer: reported \d+ warnings\n\Z")


def environment(**extra):
    return dict(os.environ, TSAN_OPTIONS=OPTIONS, **extra)


def run(command, **extra):
    """(standard output, standard error, exit status) of a run."""
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=environment(**extra), timeout=60, check=False)
    return result.stdout, result.stderr, result.returncode


def own_lines(output):
    return "".join(line for line in output.splitlines(keepends=True) if not TRACE_LINE.fullmatch(line.rstrip("\n")))


def marked_lines(path):
    """{NAME: 'FILE:LINE'} of the markers "line:NAME" in a source file."""
    found = {}
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            for name in re.findall(r"line:(\w+)", line):
                found[name] = f"{os.path.basename(path)}:{number}"
    return found


def race(location, access, previous):
    """The summary of one data race: (op, thread, marker, function) for
    the access reported and the earlier one."""
    lines = [f"data race on {location}"]
    for prefix, (op, thread, where, function) in (("", access), ("previous ", previous)):
        lines.append(f"  {prefix}{op} by {thread} at {where} in {function}")
    return "\n".join(lines) + "\n"


def golden(name):
    with open(os.path.join(SOURCE, "tests", "golden", name), encoding="utf-8") as transcript:
        return transcript.read()


class Races(unittest.TestCase):
    maxDiff = None

    def expect(self, command, output, races, status, whole_output=False):
        """A run of command: its output (whole or its own lines), the races
        its reports summarise (joined by blank lines) and its status."""
        stdout, stderr, code = run(command)
        reports = summary(stderr)
        self.assertEqual((stdout if whole_output else own_lines(stdout), reports, code),
                         (output, "\n".join(races), status), command)
        rest = re.sub(r"(?ms)^==================\n.*?^==================\n", "", stderr)
        self.assertRegex(rest, CLOSING if races else r"\A\Z", f"{command}: standard error besides the reports")

    def test_student_races(self):
        at = marked_lines(RACES_SOURCE)
        c = "counter"
        first_op = "write" if CLANG else "read"  # of counter++
        cases = {
            # The late adder reads after the first one wrote, unordered.
            "increment_split": ("counter is 2\n", [race(
                "global 'counter'", ("read", "late_split_adder(0)", at["split_read"], "add_split"),
                ("write", "split_adder(0)", at["split_write"], "add_split"))]),
            "increment_split_locked": ("counter is 2\n", []),
            # One after the other, each increment whole: no schedule shows it.
            "increment_without_yield": ("counter is 2\n", [race(
                f"global '{c}'", (first_op, "adder(1)", at["increment"], "adder"),
                ("write", "adder(0)", at["increment"], "adder"))]),
            "increment_without_yield_locked": ("counter is 2\n", []),
            # The waiter polls first; the setter's write comes after its read.
            "flag": ("the flag is set\n", [race(
                "global 'done'", ("write", "flag_setter(0)", at["flag_write"], "flag_setter"),
                ("read", "flag_waiter(0)", at["flag_read"], "flag_waiter"))]),
            "flag_locked": ("the flag is set\n", []),
            # Only the careful adder takes the lock: nothing orders the other.
            "locked_in_one_thread": ("counter is 2\n", [race(
                f"global '{c}'", (first_op, "careless_adder(0)", at["careless_increment"], "careless_adder"),
                ("write", "careful_adder(0)", at["careful_increment"], "careful_adder"))]),
            "locked_in_both_threads": ("counter is 2\n", []),
            # Written before the threads were created, read by each.
            "shared_before_create": ("seen 42 and 42\n", []),
            # The checker finds the job taken and writes nothing: the race
            # needs the order that runs it first (the explorer's tests).
            "acted_on_after_unlock": ("result is 1\n", []),
            # The flag's write races with the poll, and the data's read with
            # its write: the flag orders nothing.
            "handshake": ("received 42\n", [
                race("global 'done'", ("write", "producer(0)", at["handshake_raise"], "producer"),
                     ("read", "consumer(0)", at["handshake_poll"], "consumer")),
                race("global 'data'", ("read", "consumer(0)", at["handshake_read"], "consumer"),
                     ("write", "producer(0)", at["handshake_write"], "producer"))][:1 if CLANG else 2]),
            "handshake_locked": ("received 42\n", []),
        }
        listed, _, _ = run([RACES, "--list"])
        self.assertEqual(sorted(listed.split()), sorted(cases), "a row for every scenario, a scenario for every row")
        for scenario, (output, races) in cases.items():
            with self.subTest(scenario=scenario):
                self.expect([RACES, scenario], output, races, 66 if races else 0)

    def test_demos(self):
        demo = os.path.join(SOURCE, "demos", "line_printer.cpp")
        at = marked_lines_by_text(demo, {"str_write": 'str = "Line 2', "str_read": 'std::printf("%s", str)',
                                         "run_write": "run = 0;", "run_read": "while (run != 0)"})
        cases = [
            (["deadlock"], "deadlock.out", []),
            (["yield_loop", "2"], "yield_loop_2.out", []),
            (["counter", "3", "2"], "counter_3_2.out", []),
            (["two_counters", "3", "2"], "two_counters_3_2.out", []),
            (["lock_handoff"], "lock_handoff.out", []),
            (["cond_order"], "cond_order.out", []),
            (["cond_wake"], "cond_wake.out", []),
            (["ping_pong"], "ping_pong.out", []),
            # thread2 writes the shared pointer and the flag without the
            # lock, after thread1 read them: nothing orders thread1's reads
            # before the writes (a signal orders the signaller before the
            # woken thread, not the other way round).
            (["line_printer"], "line_printer.out", [
                race("global 'str'", ("write", "thread2(0)", at["str_write"], "thread2"),
                     ("read", "thread1(0)", at["str_read"], "thread1")),
                race("global 'run'", ("write", "thread2(0)", at["run_write"], "thread2"),
                     ("read", "thread1(0)", at["run_read"], "thread1"))]),
        ]
        for words, transcript, races in cases:
            with self.subTest(demo=words):
                self.expect([os.path.join(BIN, words[0]), *words[1:]], golden(transcript), races,
                            66 if races else 0, whole_output=True)

    def test_examples(self):
        at = marked_lines_by_text(os.path.join(SOURCE, "examples", "increment_unlocked.c"),
                                  {"read": "int seen = counter;", "write": "counter = seen + 1;"})
        took = "took 2 of 2 items, adding up to 3 (3 expected)\n"
        cases = [
            ("buffer_if", took, []),
            ("buffer_while", took, []),
            ("buffer_one_condition", took, []),
            ("buffer_two_conditions", took, []),
            # The late adder reads the counter the first one wrote.
            ("increment_unlocked", "counter is 2 (2 expected)\n", [race(
                "global 'counter'", ("read", "late_adder(0)", at["read"], "add_one"),
                ("write", "adder(0)", at["write"], "add_one"))]),
            ("increment_locked", "counter is 2 (2 expected)\n", []),
            ("philosophers_circle", "3 of 3 philosophers ate\n", []),
            ("philosophers_ordered", "3 of 3 philosophers ate\n", []),
        ]
        for program, output, races in cases:
            with self.subTest(example=program):
                self.expect([os.path.join(BIN, program)], output, races, 66 if races else 0)

    def test_schedules(self):
        """The schedules within one deviation (at most 20 of them) of each
        program without a race, explored with --json: every run is checked
        for data races, none reports one, and none writes anything else on
        standard error. (Their outcomes differ where their output depends
        on the order, and the examples' order bugs are outcomes of their
        own: the explorer's exit status says which, not this test.)"""
        programs = [["deadlock"], ["yield_loop", "2"], ["counter", "2", "2"], ["two_counters", "2", "2"],
                    ["lock_handoff"], ["cond_order"], ["cond_wake"], ["ping_pong"],
                    ["buffer_if"], ["buffer_while"], ["buffer_one_condition"], ["buffer_two_conditions"],
                    ["increment_locked"], ["philosophers_circle"], ["philosophers_ordered"]]
        scenarios = [[RACES, name] for name in ("increment_split_locked", "increment_without_yield_locked",
                                                "flag_locked", "locked_in_both_threads", "handshake_locked")]
        for command in [[os.path.join(BIN, words[0]), *words[1:]] for words in programs] + scenarios:
            with self.subTest(program=command), tempfile.TemporaryDirectory() as scratch:
                result = subprocess.run([VIEW, "explore", "--json", "--deviations", "1", "--max-runs", "20", "--",
                                         *command], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        env=environment(TMPDIR=scratch), timeout=300, check=False)
                self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")
                report = json.loads(result.stdout)
                self.assertEqual((report["race_detector"], report["data_races"]),
                                 ({"checked": True, "why_not": None}, []))
                self.assertEqual([outcome["standard_error"]["lines"] for outcome in report["outcomes"]],
                                 [[]] * len(report["outcomes"]), "a run wrote on standard error")

    def test_annotate(self):
        """The viewer on a demo built for the race detector: the guide's
        annotation of deadlock, as on the default build."""
        stdout, stderr, status = run([VIEW, "annotate", "--", os.path.join(BIN, "deadlock")])
        self.assertEqual((stdout, stderr, status), (readme_block("$ build/bin/velkthread-view annotate -- "
                                                                 "build/bin/deadlock"), "", 0))

    def test_gdb_session(self):
        """The gdb extension on a demo built for the race detector: the
        session that tests/gdb/ plays on every build, with its golden."""
        gdb = "/usr/bin/gdb"
        if not os.access(gdb, os.X_OK):
            self.skipTest("gdb is not installed")
        command = [gdb, "-batch", "-nx", "-iex", "set debuginfod enabled off",
                   "-ex", f"source {os.path.join(SOURCE, 'gdb', 'velkthread-gdb.py')}",
                   "-x", os.path.join(SOURCE, "tests", "gdb", "session.py"),
                   "-x", os.path.join(SOURCE, "tests", "gdb", "deadlock_after_waitall.gdb"),
                   "--args", os.path.join(BIN, "deadlock")]
        stdout, stderr, status = run(command)
        self.assertEqual((stdout, status), (golden("gdb_deadlock_after_waitall.out"), 0), stderr)

    def test_installed(self):
        """A program of a user's own, built against the installed library
        of this build as the README says, with pkg-config and with CMake:
        ThreadSanitizer comes with the library's flags, and the race is
        reported."""
        source = os.path.join(SOURCE, "tests", "races", "consumer")
        at = marked_lines(os.path.join(source, "racy.c"))
        expected = race("global 'total'", ("write" if CLANG else "read", "add(1)", at["add"], "add"),
                        ("write", "add(0)", at["add"], "add"))
        with tempfile.TemporaryDirectory() as work:
            prefix = os.path.join(work, "prefix")
            subprocess.run([_known.cmake, "--install", _known.build, "--prefix", prefix], capture_output=True,
                           check=True)
            libdir = os.path.join(prefix, "lib")
            if not os.path.isdir(os.path.join(libdir, "pkgconfig")):
                libdir = next(os.path.join(prefix, name) for name in os.listdir(prefix) if name.startswith("lib")
                              and os.path.isdir(os.path.join(prefix, name, "pkgconfig")))
            pkg = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "velkthread"], capture_output=True,
                                   text=True, env=pkg, check=True).stdout.split()
            program = os.path.join(work, "racy")
            compiler = os.environ.get("CC", "cc")
            subprocess.run([compiler, "-g", os.path.join(source, "racy.c"), "-o", program, *flags,
                            f"-Wl,-rpath,{libdir}"], check=True)
            built = os.path.join(work, "cmake")
            subprocess.run([_known.cmake, "-S", source, "-B", built, f"-DCMAKE_PREFIX_PATH={prefix}",
                            "-DCMAKE_BUILD_TYPE=Debug"], capture_output=True, check=True)
            subprocess.run([_known.cmake, "--build", built], capture_output=True, check=True)
            for command in ([program], [os.path.join(built, "racy")]):
                with self.subTest(command=command[0]):
                    self.expect(command, "total is 2\n", [expected], 66)

    def test_manual_page(self):
        """The example of velkthread-races(7), built for the race detector:
        it prints the output the page shows after it, and the report the
        page shows next (each read into its summary) is the one the run
        writes: the second adder's read of the counter after the first
        one's write, ordered by nothing but their creation."""
        page = roff.Page(os.path.join(SOURCE, "man", "man7", "velkthread-races.7"))
        program, output, report = page.blocks("EXAMPLES")
        increment = f"prog.c:{program.split(chr(10)).index('    counter++;') + 1}"
        shown = race("global 'counter'", ("read", "add(1)", increment, "add"),
                     ("write", "add(0)", increment, "add"))
        self.assertEqual(summary(report), shown, "the page's report is GCC's")
        with tempfile.TemporaryDirectory() as work:
            source, binary = os.path.join(work, "prog.c"), os.path.join(work, "prog")
            with open(source, "w", encoding="utf-8") as text:
                text.write(program)
            subprocess.run([os.environ.get("CC", "cc"), "-g", "-fsanitize=thread", "-I", os.path.join(SOURCE, "lib"),
                            source, "-o", binary, "-L", BIN, "-lvelkthread", f"-Wl,-rpath,{BIN}"], check=True)
            self.expect([binary], output, [shown.replace("  read by", "  write by", 1) if CLANG else shown], 66,
                        whole_output=True)


def marked_lines_by_text(path, texts):
    """{NAME: 'FILE:LINE'} of the one line of a source file that holds each
    text (the demos and examples carry no markers)."""
    with open(path, encoding="utf-8") as source:
        lines = source.read().split("\n")
    found = {}
    for name, text in texts.items():
        numbers = [number for number, line in enumerate(lines, 1) if text in line]
        if len(numbers) != 1:
            raise AssertionError(f"{path}: {text!r} is on {len(numbers)} lines, not one")
        found[name] = f"{os.path.basename(path)}:{numbers[0]}"
    return found


def readme_block(opening):
    """The lines after the guide's line `opening` (in the chapter on seeing a
    run), to the end of its code block."""
    with open(os.path.join(SOURCE, "doc", "guide", "seeing-a-run.md"), encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    block = lines[lines.index(opening) + 1:]
    return "\n".join(block[:block.index("```")]) + "\n"


if __name__ == "__main__":
    run_tests()
