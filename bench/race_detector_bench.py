#!/usr/bin/env python3
"""What the race detector costs a yield and a lock hand-off: the program
velkthread_turns_bench (bench/turns_bench.cpp) built three times, and timed
side by side in one run:

  plain        optimised (RelWithDebInfo) without ThreadSanitizer, as the
               default preset builds the library;
  tsan, -O2    the same with ThreadSanitizer (VELKTHREAD_TSAN): what
               ThreadSanitizer itself costs;
  tsan preset  ThreadSanitizer unoptimised (Debug), as the tsan preset
               builds the library: what a run under the race detector costs.

It builds each in a tree of its own under --trees (build-race-bench/cc/ in
the source tree; build-race-bench/clang/ with --clang, which builds with
Clang), incrementally when run again. Every round runs each workload once
in each build, each run in a fresh process, the builds' order rotating from
round to round; each ratio to the plain build is taken within a round, and
the report gives the median of the rounds' ratios with their middle half.
The machine's speed moves between spells: compare the ratios of one run,
never the times of two.

Usage: race_detector_bench.py [--trees DIR] [--clang] [--rounds N] [--operations N]
"""

import argparse
import os
import statistics
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(SOURCE, "python"))
from velkthread_tools.programs import which  # noqa: E402

# (name in the report, folder under --trees, build type, with ThreadSanitizer)
BUILDS = [("plain", "plain", "RelWithDebInfo", False),
          ("tsan, -O2", "tsan-optimised", "RelWithDebInfo", True),
          ("tsan preset", "tsan-debug", "Debug", True)]
WORKLOADS = [("yield", "yield, 2 threads"), ("handoff", "lock hand-off")]
PROGRAM = "velkthread_turns_bench"


def fail(message):
    sys.exit(f"race_detector_bench: {message}")


def built(cmake, tree, build_type, tsan, clang):
    """The program of one build, configured and built in tree."""
    compilers = ["-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"] if clang else []
    configure = [cmake, "-S", SOURCE, "-B", tree, f"-DCMAKE_BUILD_TYPE={build_type}", "-DVELKTHREAD_WERROR=ON",
                 "-DVELKTHREAD_BUILD_TESTS=OFF", "-DVELKTHREAD_BUILD_BENCH=ON",
                 f"-DVELKTHREAD_TSAN={'ON' if tsan else 'OFF'}", *compilers]
    for command in (configure, [cmake, "--build", tree, "--target", PROGRAM, "--parallel", "4"]):
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            fail(f"{' '.join(command)} ended with status {result.returncode}:\n{result.stdout}{result.stderr}")
    return os.path.join(tree, "bin", PROGRAM)


def timed(program, workload, operations):
    """Nanoseconds of CPU time per operation, from one run in a process of
    its own."""
    # No wait at exit for the scheduler, which is always alive; a report
    # (there should be none) ends the run with status 66.
    environment = dict(os.environ, TSAN_OPTIONS="atexit_sleep_ms=0:exitcode=66")
    result = subprocess.run([program, workload, str(operations)], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, env=environment, check=False)
    if result.returncode != 0 or result.stderr:
        fail(f"{program} {workload} ended with status {result.returncode}:\n{result.stderr}")
    try:
        return float(result.stdout)
    except ValueError:
        fail(f"{program} {workload} printed {result.stdout!r}, not a time")


def middle(values):
    """The median of values and their first and third quartiles."""
    quartiles = statistics.quantiles(values, n=4, method="inclusive")
    return statistics.median(values), quartiles[0], quartiles[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trees", help="the folder of the three build trees (build-race-bench/cc/ in the source "
                        "tree, build-race-bench/clang/ with --clang)")
    parser.add_argument("--clang", action="store_true", help="build with Clang (clang, clang++), not cc")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of every measurement (15)")
    parser.add_argument("--operations", type=int, default=100000,
                        help="yields or hand-offs a run (100000: a few tenths of a second in the tsan preset's build)")
    options = parser.parse_args()
    if options.rounds < 2 or options.operations < 2:
        parser.error("--rounds and --operations take at least 2")
    cmake = which("cmake")
    if cmake is None:
        fail("cmake is not on PATH")
    compiler = "Clang" if options.clang else "cc"
    trees = os.path.abspath(options.trees or os.path.join(SOURCE, "build-race-bench", compiler.lower()))
    print(f"Building {PROGRAM} three times with {compiler}, in {trees}/...", flush=True)
    programs = [built(cmake, os.path.join(trees, folder), build_type, tsan, options.clang)
                for _, folder, build_type, tsan in BUILDS]
    times = {(workload, build): [] for workload, _ in WORKLOADS for build in range(len(BUILDS))}
    print(f"Timing {options.rounds} rounds of {options.operations} operations a run...", flush=True)
    for round_number in range(options.rounds):
        for workload, _ in WORKLOADS:
            for step in range(len(BUILDS)):
                build = (round_number + step) % len(BUILDS)
                times[workload, build].append(timed(programs[build], workload, options.operations))
    print()
    print(f"CPU time per operation ({compiler}), the median of {options.rounds} rounds; each ratio to the plain")
    print("build is taken within every round, and the median of those given with their middle half.")
    print()
    names = [name for name, _, _, _ in BUILDS]
    print(f"  {'workload':20}" + "".join(f"{name:>14}" for name in names)
          + "".join(f"{name + ' / plain':>24}" for name in names[1:]))
    for workload, title in WORKLOADS:
        line = f"  {title:20}" + "".join(f"{statistics.median(times[workload, build]):11.0f} ns"
                                        for build in range(len(BUILDS)))
        for build in range(1, len(BUILDS)):
            ratios = [ns / plain for ns, plain in zip(times[workload, build], times[workload, 0])]
            median, low, high = middle(ratios)
            line += f"{median:.2f} ({low:.2f}-{high:.2f})".rjust(24)
        print(line)


if __name__ == "__main__":
    main()
