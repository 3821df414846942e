#!/usr/bin/env python3
"""What velkthread-view explore costs: its throughput (schedules run a
second) on a small program, the bounded buffer of examples/buffer_while.c,
every schedule of which it runs, with one runner and with one per core; and
one explored run beside one plain run of the same program, and beside a run
with its event log and a schedule (what the library adds) but without the
explorer's reading of it. The start of an exploration (Python's, the
workers', the first-in first-out run, alone) is measured apart, as an
exploration of one run, and left out of the throughput. The rounds
alternate the measurements, so that the machine's moods fall on each alike;
compare the ratios of one run, not the seconds of two.

Usage: explore_bench.py --bin DIR [--deviations D] [--rounds N] [--runs N]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def explored(view, program, deviations, jobs, *more):
    """(schedules run, seconds) of one exploration."""
    started = time.monotonic()
    result = subprocess.run([view, "explore", "--deviations", str(deviations), "--jobs", str(jobs), *more, "--",
                             program], capture_output=True, text=True, check=False)
    took = time.monotonic() - started
    if result.returncode != 0:
        sys.exit(f"explore_bench: explore of {program} ended with status {result.returncode}: {result.stderr}")
    return int(re.search(r"^(\d+) schedules? run\.$", result.stdout, re.M)[1]), took


def runs(program, count, environment):
    """The seconds one run of program takes, on average over count runs, its
    output thrown away."""
    started = time.monotonic()
    for _ in range(count):
        subprocess.run([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment, check=True)
    return (time.monotonic() - started) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/: buffer_while and velkthread-view")
    parser.add_argument("--deviations", type=int, default=10, help="the exploration's bound (10: all of them)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every measurement (3)")
    parser.add_argument("--runs", type=int, default=200, help="plain and logged runs a round (200)")
    options = parser.parse_args()
    view = os.path.join(options.bin, "velkthread-view")
    program = os.path.join(options.bin, "buffer_while")
    cores = len(os.sched_getaffinity(0))
    start, one, many, plain, logged = [], [], [], [], []
    with tempfile.TemporaryDirectory() as folder:
        with_log = dict(os.environ, VELKTHREAD_EVENTS=os.path.join(folder, "events.json"),
                        VELKTHREAD_EVENTS_LIMIT="16M", VELKTHREAD_SCHEDULE="replay:")
        for _ in range(options.rounds):
            _, first = explored(view, program, options.deviations, cores, "--max-runs", "1")
            start.append(first)
            schedules, took = explored(view, program, options.deviations, 1)
            one.append((took - first) / (schedules - 1))
            schedules, took = explored(view, program, options.deviations, cores)
            many.append((took - first) / (schedules - 1))
            plain.append(runs(program, options.runs, dict(os.environ)))
            logged.append(runs(program, options.runs, with_log))
    start, one, many, plain, logged = (statistics.median(values) for values in (start, one, many, plain, logged))
    print(f"velkthread-view explore --deviations {options.deviations} -- buffer_while: {schedules} schedules; "
          f"medians of {options.rounds} rounds")
    print(f"the start of an exploration, and its first-in first-out run: {start * 1e3:.0f} ms")
    print(f"{'':34} {'ms a run':>9} {'schedules/s':>12} {'/ plain run':>12}")
    rows = [("a plain run", plain), ("with its log and a schedule", logged), ("explored, 1 runner", one),
            (f"explored, {cores} runners (all cores)", many)]
    for name, seconds in rows:
        print(f"{name:34} {seconds * 1e3:9.2f} {1 / seconds:12.0f} {seconds / plain:12.2f}")
    print(f"{cores} runners against 1: {one / many:.1f} times the throughput")


if __name__ == "__main__":
    main()
