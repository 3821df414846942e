"""The command line of velkthread-view, and what every subcommand shares: the
log it reads (a saved one, or one from a run it makes), the program's
output, the symbols, the place the result goes, and the failures, each
ended with one line on standard error and a non-zero status.

A subcommand is a module with NAME, HELP (a line for the list of
subcommands), DESCRIPTION (its own --help), add_arguments(parser) for the
options of its own, needs_output() (whether it reads the program's output)
and run(session) (see Session); SUBCOMMANDS lists them in the order the
help shows them. A subcommand that runs the program itself, many times,
has run_command(options, command, drawn_by, open_result) instead of run
(explore), check(options, error) for its own checks of a command line, and
its own TIME_LIMIT and BOUND for a run.
"""

import argparse
import contextlib
import gc
import mmap
import os
import signal
import stat
import sys

from ..errors import Interrupted, ToolError
from ..log import Log
from ..names import printable
from ..symbols import Symbols
from ..explore import command as explore
from . import annotate, html, perfetto, svg
from .replay import Replay
from .run import DEFAULT_TIME_LIMIT, ProgramRun, seconds

SUBCOMMANDS = (annotate, svg, html, perfetto, explore)

PROG = "velkthread-view"
INPUT = "(--log LOG | -- PROGRAM [ARG...])"
USAGE = f"{PROG} {{{','.join(module.NAME for module in SUBCOMMANDS)}}} [OPTION...] {INPUT}"
DESCRIPTION = """\
Shows a run of a program that uses libvelkthread, from its event log: with
"-- PROGRAM [ARG...]" it runs the program itself (never through a shell; a
PROGRAM without a "/" is looked up in the absolute folders of PATH only),
with the log in a temporary folder it removes afterwards; with --log it
reads a saved log (VELKTHREAD_EVENTS=LOG PROGRAM > OUT). Options may come
before or after the subcommand; "SUBCOMMAND --help" says more of each."""
EPILOG = """\
exit status: 0 when the result is written; 1 when it cannot be written; 2
for a bad command line, a log or output that cannot be read, or a program
that wrote no log; 130 when interrupted (explore: see its --help).

Names come from the debug information of the program and its libraries
(in the file, or in a debug file found by build ID or debug link under
VELKTHREAD_DEBUG_FILE_DIRECTORY, /usr/lib/debug by default), else from
their symbol tables; a stripped program without a debug file keeps the
log's addresses."""


def _add_shared_options(parser, default, module=None):
    """The options every subcommand takes. Given both before the
    subcommand (default: their defaults) and after it (default: SUPPRESS,
    so that an option given before is not reset). The time limit's default
    is the subcommand's, once it is known (None until then)."""
    time_limit = getattr(module, "TIME_LIMIT", DEFAULT_TIME_LIMIT)
    bound = getattr(module, "BOUND", None)
    runs_itself = hasattr(module, "run_command")  # then --log and --schedule are refused, and not shown
    parser.add_argument("--log", metavar="LOG", default=default,
                        help=argparse.SUPPRESS if runs_itself else "read this saved event log")
    parser.add_argument("--to", metavar="FILE", default=default,
                        help="write the result to FILE instead of standard output")
    parser.add_argument("--time-limit", metavar="SECONDS", type=seconds, default=default,
                        help=f"stop the program after SECONDS (default {time_limit:g}); the log is read as "
                             "far as it goes")
    parser.add_argument("--bound", metavar="BYTES", type=_bytes, default=default,
                        help="the most bytes the program's log may take (default "
                             + (f"{bound}" if bound else "the library's") + ")")
    parser.add_argument("--schedule", metavar="SCHEDULE", default=default,
                        help=argparse.SUPPRESS if runs_itself else
                        "run the program under this schedule: VELKTHREAD_SCHEDULE's value, such as replay:0,1, "
                        "preempt:0,1 or random:SEED (as explore prints it); the library checks it")
    parser.add_argument("--steps", metavar="N", type=_steps, default=default,
                        help="have the library stop the program before its step N + 1 (a step: a turn of a "
                             "context on the processor; VELKTHREAD_STEP_LIMIT), so that a run that never ends "
                             "keeps its beginning")


# The largest step limit the library takes.
MOST_STEPS = (1 << 63) - 1


def _steps(text):
    if not text.isdigit() or not text.isascii() or int(text) > MOST_STEPS:
        raise argparse.ArgumentTypeError(f"not a number of steps: {text!r}")
    return int(text)


def _bytes(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"not a number of bytes: {text!r}")
    return int(text)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise ToolError(f"{message} (see {self.prog} --help)\nusage: {self.format_usage()[7:].rstrip()}")


def parsers():
    """The top-level parser, and {subcommand: its parser}."""
    top = _Parser(prog=PROG, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                  formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_shared_options(top, None)
    subparsers = top.add_subparsers(dest="subcommand", metavar="SUBCOMMAND", title="subcommands",
                                    parser_class=_Parser)
    subs = {}
    for module in SUBCOMMANDS:
        sub = subs[module.NAME] = subparsers.add_parser(
            module.NAME, prog=f"{PROG} {module.NAME}", help=module.HELP, description=module.DESCRIPTION,
            usage=f"{PROG} {module.NAME} [OPTION...] "
                  + ("-- PROGRAM [ARG...]" if hasattr(module, "run_command") else INPUT),
            formatter_class=argparse.RawDescriptionHelpFormatter)
        _add_shared_options(sub, argparse.SUPPRESS, module)
        module.add_arguments(sub)
    return top, subs


def _options(arguments):
    """The options and the program's command line (what follows "--")."""
    if "--" in arguments:
        split = arguments.index("--")
        arguments, command = arguments[:split], arguments[split + 1:]
    else:
        command = None
    top, subs = parsers()
    options = top.parse_args(arguments)
    if options.subcommand is None:
        top.error("choose a subcommand: " + ", ".join(module.NAME for module in SUBCOMMANDS))
    module = next(m for m in SUBCOMMANDS if m.NAME == options.subcommand)
    sub = subs[module.NAME]
    if command == []:
        sub.error("no program after \"--\"")
    runs_itself = hasattr(module, "run_command")
    if runs_itself and options.log is not None:
        sub.error(f"{module.NAME} runs the program itself: give -- PROGRAM [ARG...], not --log")
    if runs_itself and command is None:
        sub.error("give -- PROGRAM [ARG...]")
    if (options.log is None) == (command is None):
        sub.error("give either --log LOG or -- PROGRAM [ARG...]")
    if options.log is not None and (options.time_limit is not None or options.bound is not None
                                    or options.schedule is not None or options.steps is not None):
        sub.error("--time-limit, --bound, --schedule and --steps are for a program run here, not with --log")
    if runs_itself and options.schedule is not None:
        sub.error(f"{module.NAME} chooses the schedules itself: --schedule is for the other subcommands")
    if runs_itself:
        module.check(options, sub.error)
    if options.time_limit is None:
        options.time_limit = getattr(module, "TIME_LIMIT", DEFAULT_TIME_LIMIT)
    output = getattr(options, "output", None)
    if module.needs_output() and options.log is not None and output is None:
        sub.error(f"{module.NAME} --log needs --output OUT, the program's saved standard output")
    if output is not None and options.log is None:
        sub.error("--output is for a saved run, with --log")
    return module, options, command


class Session:
    """What a subcommand's run(session) works from.

    replay: the log, read into the model as it streams (view/replay.py);
    output: the program's standard output, as bytes (or a mapped file);
    facts(): lines that say how the run ended, for the end of a report, once
    the log has been read; write(text): puts text (str, or bytes as they
    are) in the result; command: the program's command line, or None for
    a saved log.
    """

    def __init__(self, replay, output, facts, write, command):
        self.replay = replay
        self.output = output
        self.facts = facts
        self.write = write
        self.command = command


def _warn(text):
    _say(f"{PROG}: {text}")


def _say(text):
    try:
        sys.stderr.write("".join(printable(line) + "\n" for line in text.split("\n")))
        sys.stderr.flush()
    except (OSError, AttributeError, ValueError):
        pass  # standard error is gone too: nothing can be said


def _facts(log, run, model):
    """How the run ended, as far as the log, the run and the model of the
    log read whole say."""
    facts = []
    if run is not None:
        if run.stopped or run.status != 0:
            facts.append(f"the program ended: {run.ending()}")
    if model.step_limit is not None:
        facts.append(f"the run did not end within {model.step_limit} steps (its step limit): the library "
                     "stopped it there, so what it would have done after is left out")
    if not log.closed:
        facts.append("the log has no end: the process was stopped, killed or crashed before it exited"
                     + (" (its newest record is cut short)" if log.cut else ""))
    return facts


def _open_input(path, what):
    """A regular file opened for reading, never blocking (a FIFO would)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise ToolError(f"cannot read {what} {printable(path)}: {error.strerror}") from error
    file = os.fdopen(descriptor, "rb")
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        file.close()
        raise ToolError(f"the {what} {printable(path)} is not a regular file")
    return file


def _mapped(stack, path, what):
    """The whole of a file, mapped rather than read, so that a large one
    costs no memory of its own."""
    file = stack.enter_context(_open_input(path, what))
    if os.fstat(file.fileno()).st_size == 0:
        return b""
    return stack.enter_context(mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ))


class _Result:
    """Where the result goes: standard output or --to FILE. A write that
    fails is a ToolError of status 1; a file of --to that could not be
    written whole is removed."""

    def __init__(self, to):
        self.to = to
        self.name = "standard output" if to is None else printable(to)
        try:
            self.stream = open(1, "wb", closefd=False, buffering=1 << 16) if to is None else open(to, "wb", buffering=1 << 16)
        except OSError as error:
            raise ToolError(f"cannot write {self.name}: {error.strerror}", 1) from error

    def write(self, text):
        """Adds text (str, or bytes as they are) to the result."""
        try:
            self.stream.write(text if isinstance(text, bytes) else text.encode("utf-8", errors="backslashreplace"))
        except OSError as error:
            raise ToolError(f"cannot write {self.name}: {error.strerror}", 1) from error

    def close(self, complete):
        try:
            self.stream.close()
        except OSError as error:
            if complete:
                complete = False
                raise ToolError(f"cannot write {self.name}: {error.strerror}", 1) from error
        finally:
            if not complete and self.to is not None and os.path.isfile(self.to):
                os.unlink(self.to)


def _check_apart(to, inputs):
    """--to must not name an input: it would be emptied before it is read."""
    if to is None or not os.path.exists(to):
        return
    for path, what in inputs:
        if path is not None and os.path.exists(path) and os.path.samefile(to, path):
            raise ToolError(f"--to {printable(to)} is the {what}: it would be overwritten before it is read")


def _run_subcommand(module, options, command):
    with contextlib.ExitStack() as stack:
        run = None
        if command is not None:
            run = stack.enter_context(ProgramRun(command, options.time_limit, options.bound, options.schedule,
                                                 options.steps))
            errors = run.program_errors()
            if errors:
                sys.stderr.write(errors)
            if run.stopped:
                _warn(f"{printable(command[0])} did not end within {options.time_limit:g} s: stopped; its log is "
                      "read as far as it goes")
            if not os.path.exists(run.log) or os.path.getsize(run.log) == 0:
                raise ToolError(run.why_no_log())
            log_path, output_path = run.log, run.output
            log_name = f"the log of {printable(command[0])}"
        else:
            log_path, output_path = options.log, getattr(options, "output", None)
            log_name = None
        _check_apart(options.to, [(log_path, "log"), (output_path, "output")])
        log = stack.enter_context(Log(log_path, log_name))
        symbols = Symbols(log.modules, log.vocabulary.sizes, _warn)
        stack.callback(symbols.close)
        replay = Replay(log, symbols)
        output = _mapped(stack, output_path, "output") if module.needs_output() else b""
        result = _Result(options.to)
        complete = False
        try:
            module.run(Session(replay, output, lambda: _facts(log, run, replay.model), result.write, command))
            complete = True
        finally:
            result.close(complete)


def _interrupt(number, frame):
    raise Interrupted(128 + number)


def main(arguments=None):
    """Runs velkthread-view; returns its exit status."""
    arguments = sys.argv[1:] if arguments is None else arguments
    previous = signal.signal(signal.SIGTERM, _interrupt)
    # Python's collector of reference cycles walks the objects tracked so
    # far each time enough are made, and a run's model holds a record per
    # context: on a log of a million events it cost a sixth of the time.
    # What a run makes and drops holds no cycles, so reference counting
    # frees it all.
    collecting = gc.isenabled()
    gc.disable()
    try:
        module, options, command = _options(arguments)
        if hasattr(module, "run_command"):
            drawn_by = [m.NAME for m in SUBCOMMANDS if m.NAME in ("annotate", "svg", "html")]
            return module.run_command(options, command, drawn_by, lambda: _Result(options.to))
        _run_subcommand(module, options, command)
        return 0
    except ToolError as error:
        _say(f"{PROG}: {error}")
        return error.status
    except (KeyboardInterrupt, Interrupted) as interruption:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        _say(f"{PROG}: interrupted")
        return getattr(interruption, "status", 130)
    except SystemExit as exit_:  # --help, --version
        return exit_.code if isinstance(exit_.code, int) else 0
    except MemoryError:
        _say(f"{PROG}: out of memory")
        return 2
    except Exception as error:  # a fault of velkthread-view's own, said in one line all the same
        _say(f"{PROG}: internal error: {type(error).__name__}: {error}")
        return 70
    finally:
        signal.signal(signal.SIGTERM, previous)
        if collecting:
            gc.enable()
