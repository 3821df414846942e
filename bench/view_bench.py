#!/usr/bin/env python3
"""What velkthread-view costs on a large run: yield_loop 100000 (1.6 million
records, about 136 MB of log and 34 MB of output) read by annotate, svg,
html and perfetto, each in a process of its own, its wall time and its peak resident
memory; beside, in the same run, the floor any reader of the log pays at
least: reading its lines and parsing each as JSON with Python's own module.
The machine is shared and its speed moves, so compare the ratios to the
floor of one run, not the seconds of two.

Usage: view_bench.py --bin DIR [--threads N]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/: yield_loop and velkthread-view")
    parser.add_argument("--threads", type=int, default=100000, help="yield_loop's thread count (100000)")
    options = parser.parse_args()
    view = os.path.join(options.bin, "velkthread-view")
    with tempfile.TemporaryDirectory() as folder:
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
