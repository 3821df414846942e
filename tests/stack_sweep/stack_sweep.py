#!/usr/bin/env python3
"""Sweeps of thread stack overflows: runs stack_probe over every case and
tallies how each run ended.

    stack_sweep.py [--jobs N] [--sample] [--sweep NAME] PROBE

Two sweeps, each with every layout and ending of the probe (see
stack_probe.cpp), with lazy binding and with LD_BIND_NOW=1:
  first_call  frames of 64 bytes, 3,700 to 4,100 deep: the ending's call at
              the bottom, the process's first of that function, runs the
              dynamic linker's resolver a few KiB further down;
  frames      frames of 80 bytes, 2,500 to 3,700 deep: from well within the
              stack to 34 KiB past its bottom.
--sample runs every 40th depth of the first sweep and every 120th of the
second (the test suite's sample); --sweep runs one of them only.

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
The script prints the tally of each sweep and binding, and exits with status
1 when any run ended otherwise than clean or message, 2 on a usage error.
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
ENDINGS = ("yield", "return_yield", "return_end", "print", "exit")
SWEEPS = {
    # name: (frame bytes, first depth, last depth, step of the sample)
    "first_call": (64, 3700, 4100, 40),
    "frames": (80, 2500, 3700, 120),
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


def classify(status, out, err):
    """How one run ended: a category and, for "other", what was seen."""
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
    category, detail = classify(result.returncode, out, err)
    return case, category, detail


def cases(sweep, sample):
    frame, first, last, step = SWEEPS[sweep]
    for binding in BINDINGS:
        for depth in range(first, last + 1, step if sample else 1):
            for layout in LAYOUTS:
                for ending in ENDINGS:
                    yield layout, frame, depth, ending, binding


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
        tally = collections.OrderedDict((binding, collections.Counter()) for binding in BINDINGS)
        odd = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            for case, category, detail in pool.map(lambda case: run(arguments.probe, case),
                                                   cases(sweep, arguments.sample)):
                tally[case[4]][category] += 1
                if category not in ("clean", "message"):
                    failed = True
                    if len(odd) < 20:
                        odd.append((case, category, detail))
        frame, first, last, _ = SWEEPS[sweep]
        print("%s: frames of %d bytes, %d to %d deep%s" % (sweep, frame, first, last,
                                                           " (a sample)" if arguments.sample else ""))
        for binding, counts in tally.items():
            shown = ", ".join("%s %d" % (category, counts[category])
                              for category in ["clean", "message", "silent"] +
                              sorted(set(counts) - {"clean", "message", "silent"}))
            print("  %-4s binding, %5d runs: %s" % (binding, sum(counts.values()), shown))
        for case, category, detail in odd:
            layout, frame, depth, ending, binding = case
            print("  %s: %s %d %d %s, %s binding%s" % (category, layout, frame, depth, ending, binding,
                                                        ": " + detail if detail else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
