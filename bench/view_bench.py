#!/usr/bin/env python3
"""What velkthread-view costs on a large run: yield_loop 100000 (1.6 million
records, about 136 MB of log and 34 MB of output) read by annotate, svg,
html and perfetto, each in a process of its own, its wall time and its peak resident
memory; beside, in the same run, the floor any reader of the log pays at
least: reading its lines and parsing each as JSON with Python's own module.
Then what naming costs on a short run, where it is most of the work:
annotate on the saved runs of deadlock and of naming_program (a larger
program, whose debug information holds some 80,000 entries), beside the
floor of starting the tool at all (velkthread-view --help). The machine is
shared and its speed moves, so compare the ratios to the floor of one run,
not the seconds of two.

Usage: view_bench.py --bin DIR [--threads N] [--naming-only]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

FLOOR = """\
import json, sys
with open(sys.argv[1], "rb") as log:
    for line in log:
        line = line.strip().rstrip(b",")
        if line.startswith(b"{"):
            json.loads(line)
"""


def measured(command, **streams):
    """Runs command: (its wall time in seconds, its peak resident memory in
    MB), read from the kernel's account of that process alone."""
    started = time.monotonic()
    process = subprocess.Popen(command, **streams)
    _, status, usage = os.wait4(process.pid, 0)
    took = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"view_bench: {' '.join(command)} failed with status {process.returncode}")
    return took, usage.ru_maxrss / 1024


# Runs of each short annotation: their median is shown.
NAMING_ROUNDS = 9


def naming(view, programs, folder):
    """annotate on each program's saved run, beside the tool's start."""
    runs = [("start (velkthread-view --help)", [view, "--help"])]
    for program in programs:
        name = os.path.basename(program)
        log, output = os.path.join(folder, name + ".json"), os.path.join(folder, name + ".out")
        with open(output, "wb") as out:
            subprocess.run([program], stdout=out, env=dict(os.environ, VELKTHREAD_EVENTS=log), check=False)
        runs.append((f"annotate {name}", [view, "annotate", "--log", log, "--output", output,
                                          "--to", os.path.join(folder, name + ".annotated")]))
    print(f"{'':32} {'seconds':>8} {'peak MB':>8} {'time / start':>13}  (median of {NAMING_ROUNDS})")
    start = None
    for name, command in runs:
        took, peaks = zip(*(measured(command, stdout=subprocess.DEVNULL) for _ in range(NAMING_ROUNDS)))
        took = sorted(took)[NAMING_ROUNDS // 2]
        start = start or took
        print(f"{name:32} {took:8.3f} {max(peaks):8.0f} {took / start:13.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/: yield_loop and velkthread-view")
    parser.add_argument("--threads", type=int, default=100000, help="yield_loop's thread count (100000)")
    parser.add_argument("--naming-only", action="store_true", help="measure only the naming of short runs")
    options = parser.parse_args()
    view = os.path.join(options.bin, "velkthread-view")
    with tempfile.TemporaryDirectory() as folder:
        naming(view, [os.path.join(options.bin, name) for name in ("deadlock", "naming_program")], folder)
        if options.naming_only:
            return
        log, output = os.path.join(folder, "events.json"), os.path.join(folder, "output")
        with open(output, "wb") as out:
            took, _ = measured([os.path.join(options.bin, "yield_loop"), str(options.threads)], stdout=out,
                               env=dict(os.environ, VELKTHREAD_EVENTS=log))
        with open(log, "rb") as text:
            records = sum(1 for line in text if line.startswith(b"{"))
        print(f"yield_loop {options.threads}: {took:.1f} s with the log; log {os.path.getsize(log) / 1e6:.0f} MB, "
              f"{records} records; output {os.path.getsize(output) / 1e6:.0f} MB")
        runs = [("floor (json, line by line)", [sys.executable, "-c", FLOOR, log])]
        runs += [(subcommand, [view, subcommand, "--log", log, "--to", os.path.join(folder, subcommand)]
                  + (["--output", output] if subcommand in ("annotate", "html") else []))
                 for subcommand in ("annotate", "svg", "html", "perfetto")]
        print(f"{'':28} {'seconds':>8} {'peak MB':>8} {'time / floor':>13}")
        floor = None
        for name, command in runs:
            took, peak = measured(command)
            floor = floor or took
            print(f"{name:28} {took:8.2f} {peak:8.0f} {took / floor:13.2f}")
        print("result sizes: " + ", ".join(f"{s} {os.path.getsize(os.path.join(folder, s)) / 1e6:.1f} MB"
                                            for s in ("annotate", "svg", "html", "perfetto")))


if __name__ == "__main__":
    main()
