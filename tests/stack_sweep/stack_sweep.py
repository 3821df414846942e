#!/usr/bin/env python3
"""Sweeps of thread stack overflows: runs stack_probe over every case and
tallies how each run ended.

    stack_sweep.py [--jobs N] [--sample] [--sweep NAME] PROBE

Three sweeps, each with every layout of the probe (see stack_probe.cpp) and
some of its endings, with lazy binding and with LD_BIND_NOW=1:
  first_call  frames of 64 bytes, 3,700 to 4,100 deep, the first five
              endings: the ending's call at the bottom, the process's first
              of that function, runs the dynamic linker's resolver a few KiB
              further down;
  frames      frames of 80 bytes, 2,500 to 3,700 deep, the same endings: from
              well within the stack to 34 KiB past its bottom;
  large       frames of 64 bytes, 3,300 to 4,100 deep, the other five
              endings: printf to an unbuffered stdout, fprintf to stderr, and
              large arrays that are never written, from 50 KiB above the
              bottom, where they fit, to past it.
--sample runs every 40th depth of the first and the third sweep and every
120th of the second (the test suite's sample); --sweep runs one of them
only. The probe runs with the library its run path names, or the one
LD_LIBRARY_PATH names.

A run ends in one of these ways:
  clean    status 0, nothing on standard error, and no overflow: O's frames
           stayed within its stack and nothing the probe watches changed;
  message  status 1 and "error: thread stack overflow in thread N" on
           standard error, N being O's number (or, where N is another
           number, "message naming another thread");
  silent   status 0 and nothing on standard error, although O's frames went
           below its stack, a parked thread's buffer changed, or what lies
           right below O's stack did;
  SIGABRT, SIGSEGV, ...: killed by that signal;
  other    anything else (shown).
The stderr_print ending's own line on standard error is no part of how a
run ended. The script prints the tally of each sweep and binding, and of
each ending in them, and exits with status 1 when any run ended otherwise
than clean or message, 2 on a usage error.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import signal
import subprocess
import sys

LAYOUTS = ("mapped", "neighbour", "heap", "reused")
CALL_ENDINGS = ("yield", "return_yield", "return_end", "print", "exit")
LARGE_ENDINGS = ("unbuffered_print", "stderr_print", "large_array", "alloca", "vla")
SWEEPS = {
    # name: (frame bytes, first depth, last depth, step of the sample, endings)
    "first_call": (64, 3700, 4100, 40, CALL_ENDINGS),
    "frames": (80, 2500, 3700, 120, CALL_ENDINGS),
    "large": (64, 3300, 4100, 40, LARGE_ENDINGS),
}
BINDINGS = ("lazy", "now")
# A run that takes longer is stuck (a damaged thread looping).
TIMEOUT_SECONDS = 30

OVERFLOW_MESSAGE = re.compile(r"error: thread stack overflow in thread (\d+)\n")
O_NUMBER = re.compile(r"^O is thread (\d+)$", re.MULTILINE)
DEEPEST = re.compile(r"^probe: O's deepest frame at (-?\d+) bytes above the bottom of its stack$",
                     re.MULTILINE)
BELOW = re.compile(r"^probe: \d+ bytes below O's stack changed$", re.MULTILINE)
CHANGED = re.compile(r"^[VWP]: (\d+) of 2048 bytes of its buffer changed$", re.MULTILINE)
OWN_LINE = re.compile(r"O prints \d+ frames down\n")


def classify(status, out, err, ending):
    """How one run ended: a category and, for "other", what was seen."""
    if ending == "stderr_print":
        own_line = OWN_LINE.match(err)
        if own_line is not None:
            err = err[own_line.end():]
    if status < 0:
        return signal.Signals(-status).name, ""
    numbers = O_NUMBER.findall(out)
    message = OVERFLOW_MESSAGE.fullmatch(err)
    if status == 1 and message is not None:
        if numbers == [message.group(1)]:
            return "message", ""
        return "message naming another thread", "thread %s, O is %s" % (message.group(1), numbers)
    if status == 0 and err == "":
        deepest = DEEPEST.findall(out)
        if len(deepest) != 1:
            return "other", "no deepest frame reported"
        damaged = any(int(changed) != 0 for changed in CHANGED.findall(out)) or BELOW.search(out)
        return ("silent" if damaged or int(deepest[0]) < 0 else "clean"), ""
    return "other", "status %d, standard error %r" % (status, err[-300:])


def run(probe, case):
    layout, frame, depth, ending, binding = case
    environment = dict(os.environ)
    environment.pop("LD_BIND_NOW", None)
    if binding == "now":
        environment["LD_BIND_NOW"] = "1"
    command = [probe, layout, str(frame), str(depth), ending]
    try:
        result = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=TIMEOUT_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        return case, "other", "no end after %d s" % TIMEOUT_SECONDS
    except OSError as error:
        return case, "other", "cannot run %s: %s" % (probe, error.strerror)
    out = result.stdout.decode("utf-8", "backslashreplace")
    err = result.stderr.decode("utf-8", "backslashreplace")
    category, detail = classify(result.returncode, out, err, ending)
    return case, category, detail


def cases(sweep, sample):
    frame, first, last, step, endings = SWEEPS[sweep]
    for binding in BINDINGS:
        for depth in range(first, last + 1, step if sample else 1):
            for layout in LAYOUTS:
                for ending in endings:
                    yield layout, frame, depth, ending, binding


def shown(counts):
    """A tally, clean, message and silent first, then the rest by name."""
    return ", ".join("%s %d" % (category, counts[category])
                     for category in ["clean", "message", "silent"] +
                     sorted(set(counts) - {"clean", "message", "silent"}))


def main():
    parser = argparse.ArgumentParser(description="Sweeps of thread stack overflows.")
    parser.add_argument("probe", help="the stack_probe program")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="runs at once")
    parser.add_argument("--sample", action="store_true", help="a sample of the depths only")
    parser.add_argument("--sweep", choices=sorted(SWEEPS), action="append", help="this sweep only")
    arguments = parser.parse_args()
    if arguments.jobs < 1:
        parser.error("--jobs must be at least 1")
    if not os.path.isabs(arguments.probe) or not os.access(arguments.probe, os.X_OK):
        parser.error("%s: not the absolute path of a program" % arguments.probe)
    sweeps = arguments.sweep or list(SWEEPS)

    failed = False
    for sweep in sweeps:
        frame, first, last, _, endings = SWEEPS[sweep]
        tally = {binding: collections.Counter() for binding in BINDINGS}
        by_ending = {(binding, ending): collections.Counter() for binding in BINDINGS for ending in endings}
        odd = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            for case, category, detail in pool.map(lambda case: run(arguments.probe, case),
                                                   cases(sweep, arguments.sample)):
                tally[case[4]][category] += 1
                by_ending[case[4], case[3]][category] += 1
                if category not in ("clean", "message"):
                    failed = True
                    if len(odd) < 20:
                        odd.append((case, category, detail))
        print("%s: frames of %d bytes, %d to %d deep%s" % (sweep, frame, first, last,
                                                           " (a sample)" if arguments.sample else ""))
        for binding in BINDINGS:
            counts = tally[binding]
            print("  %-4s binding, %5d runs: %s" % (binding, sum(counts.values()), shown(counts)))
            for ending in endings:
                counts = by_ending[binding, ending]
                print("    %-16s %5d runs: %s" % (ending, sum(counts.values()), shown(counts)))
        for case, category, detail in odd:
            layout, frame, depth, ending, binding = case
            print("  %s: %s %d %d %s, %s binding%s" % (category, layout, frame, depth, ending, binding,
                                                        ": " + detail if detail else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
