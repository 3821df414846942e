#!/usr/bin/env python3
"""What velkthread-view explore costs and how soon it finds a bug.

Its throughput (schedules run a second) on a small program, the bounded
buffer of examples/buffer_while.c, every schedule of which it runs with
the depth-first search, with one runner and with one per core; one
explored run beside one plain run of the same program, and beside a run
with its event log and a schedule (what the library adds) but without the
explorer's reading of it. The start of an exploration (Python's, the
workers', first-in first-out order's two runs) is measured apart, as an
exploration of two runs, and left out of the throughput. The rounds
alternate the measurements, so that the machine's moods fall on each
alike; compare the ratios of one run, not the seconds of two.

Then, for each worked example and demo that can fail, the default search
with --first: the runs and the seconds to the first failing schedule, and
the schedule it was shrunk to.

Usage: explore_bench.py --bin DIR [--deviations D] [--rounds N] [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# The programs of build/bin whose bugs the explorer looks for, with their
# arguments; the fixed ones and the demos that cannot fail are left out.
FAILING = [("buffer_if",), ("buffer_one_condition",), ("increment_unlocked",), ("philosophers_circle",),
           ("deadlock",), ("cond_order",), ("cond_wake",), ("ping_pong",), ("line_printer",)]


def explored(view, program, jobs, *more):
    """(the JSON report, seconds) of one exploration."""
    started = time.monotonic()
    result = subprocess.run([view, "explore", "--json", "--seed", "1", "--jobs", str(jobs), *more, "--", *program],
                            capture_output=True, text=True, check=False)
    took = time.monotonic() - started
    if result.returncode not in (0, 1):
        sys.exit(f"explore_bench: explore of {program[0]} ended with status {result.returncode}: {result.stderr}")
    return json.loads(result.stdout), took


def runs(program, count, environment):
    """The seconds one run of program takes, on average over count runs, its
    output thrown away."""
    started = time.monotonic()
    for _ in range(count):
        subprocess.run([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment, check=True)
    return (time.monotonic() - started) / count


def throughput(view, program, options, cores):
    start, one, many, plain, logged = [], [], [], [], []
    search = ["--deviations", str(options.deviations)]
    with tempfile.TemporaryDirectory() as folder:
        with_log = dict(os.environ, VELKTHREAD_EVENTS=os.path.join(folder, "events.json"),
                        VELKTHREAD_EVENTS_LIMIT="16M", VELKTHREAD_SCHEDULE="preempt:")
        for _ in range(options.rounds):
            _, first = explored(view, [program], cores, *search, "--max-runs", "2")
            start.append(first)
            document, took = explored(view, [program], 1, *search)
            one.append((took - first) / (document["runs"] - 2))
            document, took = explored(view, [program], cores, *search)
            many.append((took - first) / (document["runs"] - 2))
            plain.append(runs(program, options.runs, dict(os.environ)))
            logged.append(runs(program, options.runs, with_log))
    start, one, many, plain, logged = (statistics.median(values) for values in (start, one, many, plain, logged))
    print(f"velkthread-view explore --deviations {options.deviations} -- buffer_while: {document['runs']} runs "
          f"({document['schedules']} schedules); medians of {options.rounds} rounds")
    print(f"the start of an exploration, and first-in first-out order's two runs: {start * 1e3:.0f} ms")
    print(f"{'':34} {'ms a run':>9} {'runs/s':>12} {'/ plain run':>12}")
    rows = [("a plain run", plain), ("with its log and a schedule", logged), ("explored, 1 runner", one),
            (f"explored, {cores} runners (all cores)", many)]
    for name, seconds in rows:
        print(f"{name:34} {seconds * 1e3:9.2f} {1 / seconds:12.0f} {seconds / plain:12.2f}")
    print(f"{cores} runners against 1: {one / many:.1f} times the throughput")


def first_failures(view, folder, cores):
    print()
    print(f"the default search with --first, {cores} runners: the first failing schedule, and what it was shrunk to")
    print(f"{'':22} {'runs':>6} {'seconds':>8}  {'found by':<18} {'shrunk from':>11}  shrunk to")
    for program in FAILING:
        document, _ = explored(view, [os.path.join(folder, program[0]), *program[1:]], cores, "--first")
        failing = [outcome for outcome in document["outcomes"] if outcome["fails"]]
        if not failing:
            print(f"{' '.join(program):22} no failure found")
            continue
        first = min(failing, key=lambda outcome: outcome["first_found_after"]["runs"])
        found = first["first_found_after"]
        shrunk = first["shrunk_from"]
        print(f"{' '.join(program):22} {found['runs']:6} {found['seconds']:8.2f}  {first['found_by']['strategy']:<18} "
              f"{shrunk['deviations'] if shrunk else '':>11}  {first['schedule']} ({first['deviations']})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/: the programs and velkthread-view")
    parser.add_argument("--deviations", type=int, default=3, help="the depth-first search's bound (3)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every measurement (3)")
    parser.add_argument("--runs", type=int, default=200, help="plain and logged runs a round (200)")
    options = parser.parse_args()
    view = os.path.join(options.bin, "velkthread-view")
    cores = len(os.sched_getaffinity(0))
    throughput(view, os.path.join(options.bin, "buffer_while"), options, cores)
    first_failures(view, options.bin, cores)


if __name__ == "__main__":
    main()
