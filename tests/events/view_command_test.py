"""velkthread-view's command line and its runs of programs, as a newcomer
meets them: options before or after the subcommand, the help of each, a
program that writes no log and why, a program that does not end, Ctrl-C,
every way the result can fail to be written (one line and a non-zero
status, never a traceback), and the build tree's and an installed command
run from a working directory that holds decoys of everything they use.

Usage: view_command_test.py --bin DIR --scenarios DIR --cmake CMAKE [unittest arguments]
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import arguments, run_tests, running_in, without_asan_notice

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAMS = os.path.join(SCENARIOS, "view_programs")
DEADLOCK = os.path.join(BIN, "deadlock")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "python"))
from velkthread_tools.view import annotate, html, perfetto, svg  # noqa: E402


def view(*words, command=VIEW, **options):
    result = subprocess.run([sys.executable, command, *words], capture_output=True, text=True, check=False, **options)
    result.stderr = without_asan_notice(result.stderr)
    return result


def one_line(text):
    return " ".join(text.split())


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith("velkthread-view-")]


class CommandLine(unittest.TestCase):
    maxDiff = None

    def test_options_anywhere(self):
        """Options before the subcommand, after it, or none: one result."""
        with tempfile.TemporaryDirectory() as folder:
            before, after = os.path.join(folder, "before.svg"), os.path.join(folder, "after.svg")
            for words in (["--to", before, "svg", "--", DEADLOCK], ["svg", "--to", after, "--", DEADLOCK]):
                result = view(*words)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""), words)
            plain = view("svg", "--", DEADLOCK)
            for path in (before, after):
                with open(path, encoding="utf-8") as picture:
                    self.assertEqual(picture.read(), plain.stdout)

    def test_help(self):
        """The help names each subcommand and what it does; each
        subcommand's own help says what it does."""
        top = view("--help")
        self.assertEqual((top.returncode, top.stderr), (0, ""))
        self.assertTrue(top.stdout.startswith(
            "usage: velkthread-view {annotate,svg,html,perfetto,explore} [OPTION...] (--log LOG | -- PROGRAM [ARG...])\n"))
        helps = {
            annotate: "the program's output, each line explained, and what is left at the end",
            svg: "the run as a timeline picture (SVG): a lane per context, arrows for hand-offs and signals",
            html: "a page to step through the run in a browser: the output explained, the timeline, the state at "
                  "each step",
            perfetto: "the event log with names put in, for Perfetto UI and chrome://tracing",
        }
        for module, help_text in helps.items():
            self.assertIn(one_line(f"{module.NAME} {help_text}"), one_line(top.stdout))
            sub = view(module.NAME, "--help")
            self.assertEqual((sub.returncode, sub.stderr), (0, ""))
            self.assertTrue(sub.stdout.startswith(f"usage: velkthread-view {module.NAME} [OPTION...] (--log LOG | "
                                                  "-- PROGRAM [ARG...])\n\n" + module.DESCRIPTION + "\n"),
                            sub.stdout)

    def test_usage_errors(self):
        """Each mistake on the command line is said, with the usage."""
        usage = "usage: velkthread-view {annotate,svg,html,perfetto,explore} [OPTION...] (--log LOG | -- PROGRAM [ARG...])\n"
        html_usage = "usage: velkthread-view html [OPTION...] (--log LOG | -- PROGRAM [ARG...])\n"
        svg_usage = "usage: velkthread-view svg [OPTION...] (--log LOG | -- PROGRAM [ARG...])\n"
        annotate_usage = "usage: velkthread-view annotate [OPTION...] (--log LOG | -- PROGRAM [ARG...])\n"
        cases = [
            ([], "choose a subcommand: annotate, svg, html, perfetto, explore (see velkthread-view --help)\n" + usage),
            (["svg"], "give either --log LOG or -- PROGRAM [ARG...] (see velkthread-view svg --help)\n" + svg_usage),
            (["svg", "--"], "no program after \"--\" (see velkthread-view svg --help)\n" + svg_usage),
            (["annotate", "--log", "x"], "annotate --log needs --output OUT, the program's saved standard output "
             "(see velkthread-view annotate --help)\n" + annotate_usage),
            (["html", "--log", "x"], "html --log needs --output OUT, the program's saved standard output "
             "(see velkthread-view html --help)\n" + html_usage),
            (["svg", "--log", "x", "--time-limit", "3"], "--time-limit, --bound, --schedule and --steps are for a "
             "program run here, not with --log (see velkthread-view svg --help)\n" + svg_usage),
            (["html", "--log", "x", "--output", "y", "--schedule", "random:1"], "--time-limit, --bound, --schedule and "
             "--steps are for a program run here, not with --log (see velkthread-view html --help)\n" + html_usage),
            (["annotate", "--log", "x", "--output", "y", "--steps", "10"], "--time-limit, --bound, --schedule and "
             "--steps are for a program run here, not with --log (see velkthread-view annotate --help)\n"
             + annotate_usage),
            (["svg", "--steps", "-1", "--", DEADLOCK], "argument --steps: not a number of steps: '-1' (see "
             "velkthread-view svg --help)\n" + svg_usage),
            (["svg", "--steps", "9223372036854775808", "--", DEADLOCK], "argument --steps: not a number of steps: "
             "'9223372036854775808' (see velkthread-view svg --help)\n" + svg_usage),
            (["svg", "--time-limit", "soon", "--", DEADLOCK], "argument --time-limit: not a number of seconds: "
             "'soon' (see velkthread-view svg --help)\n" + svg_usage),
            (["draw", "--", DEADLOCK], "argument SUBCOMMAND: invalid choice: 'draw' (choose from 'annotate', "
             "'svg', 'html', 'perfetto', 'explore') (see velkthread-view --help)\n" + usage),
        ]
        for words, expected in cases:
            result = view(*words)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (2, "", "velkthread-view: " + expected),
                             words)

    def test_no_log(self):
        """A program that writes no log: said, with why."""
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "script")
            with open(script, "w", encoding="utf-8") as text:
                text.write("#!/bin/sh\nexit 0\n")
            os.chmod(script, 0o755)
            cases = [
                ([PROGRAMS, "before_init"], f"{PROGRAMS} wrote no event log: it ended before thread_libinit opened "
                 "the log; its exit status was 3"),
                (["/bin/true"], "/bin/true wrote no event log: it does not use libvelkthread (its dynamic section "
                 "needs no libvelkthread); its exit status was 0"),
                ([script], f"{script} wrote no event log: it is not an ELF program, so whether it uses "
                 "libvelkthread cannot be told; its exit status was 0"),
                ([os.path.join(folder, "none")], f"{folder}/none: No such file or directory"),
                (["velkthread-no-such-program"], "velkthread-no-such-program: no such program on PATH (only its "
                 "absolute folders are looked in)"),
            ]
            for command, expected in cases:
                result = view("svg", "--", *command, env=dict(os.environ, TMPDIR=folder))
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, "", f"velkthread-view: {expected}\n"), command)
                self.assertEqual(leftovers(folder), [])

    def test_time_limit(self):
        """A program that does not end is stopped after the time limit, the
        user told, its bounded log read as far as it goes."""
        with tempfile.TemporaryDirectory() as folder:
            started = time.monotonic()
            result = view("annotate", "--time-limit", "1", "--bound", str(1 << 20), "--", PROGRAMS, "never_ends",
                          env=dict(os.environ, TMPDIR=folder))
            took = time.monotonic() - started
            self.assertEqual(leftovers(folder), [])
        self.assertEqual((result.returncode, result.stderr), (0, f"velkthread-view: {PROGRAMS} did not end within "
                                                                 "1 s: stopped; its log is read as far as it goes\n"))
        self.assertLess(took, 30)
        self.assertTrue(result.stdout.startswith("Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)\n"
                                                 "(the log kept only its newest events: the "), result.stdout[:200])
        self.assertTrue(result.stdout.endswith(
            "  the program ended: it did not end within 1 s, so velkthread-view stopped it\n"
            "  the log has no end: the process was stopped, killed or crashed before it exited\n"),
            result.stdout[-400:])

    def test_schedule(self):
        """--schedule reaches the program as VELKTHREAD_SCHEDULE, for each
        subcommand that runs it, and the result says which schedule it
        shows (as the log records it); without it, the environment's value
        is left as it is."""
        cases = [(["--schedule", "random:7"], {}, "random:7"),
                 (["--schedule", "random:7"], {"VELKTHREAD_SCHEDULE": "random:3"}, "random:7"),
                 ([], {"VELKTHREAD_SCHEDULE": "random:3"}, "random:3"),
                 ([], {}, "(none)")]
        environment = {name: value for name, value in os.environ.items() if name != "VELKTHREAD_SCHEDULE"}
        for words, variables, seen in cases:
            said = "first-in first-out order (VELKTHREAD_SCHEDULE unset)" if seen == "(none)" else \
                f"VELKTHREAD_SCHEDULE={seen}"
            for subcommand in ("annotate", "html"):
                result = view(subcommand, *words, "--", PROGRAMS, "schedule", env=dict(environment, **variables))
                self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""), words)
                line = f"schedule: {seen}"
                if subcommand == "annotate":
                    self.assertTrue(result.stdout.startswith(f"Schedule: {said}\n"), result.stdout[:200])
                    self.assertIn(f"\n{line}  ", result.stdout, (words, variables))
                else:
                    self.assertIn(f'<span id="schedule">schedule: {said}</span>', result.stdout, (words, variables))
                    self.assertIn(json.dumps(line), result.stdout, (subcommand, words, variables))

    def test_interrupted(self):
        """Ctrl-C or SIGTERM while the program runs: the program is ended,
        its folder removed, one line said."""
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with tempfile.TemporaryDirectory() as folder:
                tool = subprocess.Popen([sys.executable, VIEW, "svg", "--", PROGRAMS, "never_ends"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, TMPDIR=folder))
                deadline = time.monotonic() + 30
                while not leftovers(folder) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                tool.send_signal(number)
                stderr = tool.communicate(timeout=30)[1]
                self.assertEqual((tool.returncode, without_asan_notice(stderr)), (status, "velkthread-view: interrupted\n"),
                                 number)
                self.assertEqual(leftovers(folder), [])
                self.assertEqual(running_in(folder), [])

    def test_write_errors(self):
        """Every result that cannot be written: one line, status 1, no
        traceback; an output that is an input: refused, status 2."""
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "run.json")
            with open(os.path.join(folder, "run.out"), "wb") as out:
                subprocess.run([DEADLOCK], stdout=out, check=True, env=dict(os.environ, VELKTHREAD_EVENTS=log))
            cases = [
                (["--to", "/dev/full"], {}, 1, "cannot write /dev/full: No space left on device"),
                (["--to", folder], {}, 1, f"cannot write {folder}: Is a directory"),
                (["--to", f"{folder}/no/such.svg"], {}, 1, f"cannot write {folder}/no/such.svg: No such file or "
                 "directory"),
                ([], {"stdout": open("/dev/full", "wb")}, 1, "cannot write standard output: No space left on device"),
                ([], {"stdout": subprocess.PIPE, "pass_fds": (), "preexec_fn": lambda: os.close(1)}, 1,
                 "cannot write standard output: Bad file descriptor"),
                (["--to", log], {}, 2, f"--to {log} is the log: it would be overwritten before it is read"),
            ]
            for words, streams, status, expected in cases:
                streams.setdefault("stdout", subprocess.PIPE)
                result = subprocess.run([sys.executable, VIEW, "svg", "--log", log, *words], stderr=subprocess.PIPE,
                                        text=True, check=False, **streams)
                self.assertEqual((result.returncode, result.stderr), (status, f"velkthread-view: {expected}\n"),
                                 words)
            self.assertEqual(sorted(os.listdir(folder)), ["run.json", "run.out"])

    def test_working_directory_ignored(self):
        """The build tree's command and an installed one, run as commands
        from a folder that holds decoys of the package, of a module of
        Python's own, of nm and of python3, with PATH and PYTHONPATH naming
        that folder: no decoy is used, and the result is the same."""
        with tempfile.TemporaryDirectory() as folder:
            prefix, work = os.path.join(folder, "prefix"), os.path.join(folder, "work")
            install = subprocess.run([arguments.cmake, "--install", os.path.dirname(BIN), "--prefix", prefix],
                                     capture_output=True, text=True, check=False)
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
            marker = os.path.join(folder, "marker")
            os.makedirs(os.path.join(work, "velkthread_tools", "view"))
            for module in ("velkthread_tools/__init__.py", "velkthread_tools/view/__init__.py",
                           "velkthread_tools/view/cli.py", "json.py"):
                with open(os.path.join(work, module), "w", encoding="utf-8") as text:
                    text.write(f"open({marker!r}, 'w').close()\n")
            for program in ("nm", "python3"):
                with open(os.path.join(work, program), "w", encoding="utf-8") as text:
                    text.write(f"#!/bin/sh\ntouch {marker}\n")
                os.chmod(os.path.join(work, program), 0o755)
            environment = dict(os.environ, PATH="." + os.pathsep + os.environ.get("PATH", ""), PYTHONPATH=".")
            # The page reads its style and script from the package too.
            for subcommand in ("svg", "html"):
                expected = view(subcommand, "--", DEADLOCK).stdout
                self.assertIn(">threadLockAB(0)</text>", expected)
                for command in (VIEW, os.path.join(prefix, "bin", "velkthread-view")):
                    result = subprocess.run([command, subcommand, "--", DEADLOCK], capture_output=True, text=True,
                                            check=False, cwd=work, env=environment)
                    self.assertEqual((result.returncode, without_asan_notice(result.stderr)), (0, ""), command)
                    self.assertEqual(result.stdout, expected, command)
                    self.assertFalse(os.path.exists(marker), command)


if __name__ == "__main__":
    run_tests()
