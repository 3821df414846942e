#!/usr/bin/env python3
"""What a page of velkthread-view html costs to open: the page of a run of
yield_loop 2000 (2,002 contexts, 12,005 steps) opened in Chromium (Debian's
chromium-headless-shell, driven as the page's tests drive it), at its first
step and at its last, from the start of the navigation to the end of its
load event (the page's script has shown the step by then) and to its first
frame painted. Beside it, in the same browser and the same rounds, two
floors: the run's timeline picture alone, and a page that holds only the
run's output as text, the least any page that shows that output pays.
Then the time velkthread-view takes to write the page, beside annotate and
svg on the same saved run.

The machine is shared and its speed moves: compare the ratios of one run,
not the milliseconds of two.

Usage: page_bench.py --bin DIR [--threads N] [--rounds N]
"""

import argparse
import html
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tests", "events"))
from browser import Browser, find_browser  # noqa: E402

# Milliseconds from the start of the navigation to the end of the load
# event, and to the first frame painted after it.
OPENED = """new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done([
  performance.getEntriesByType('navigation')[0].loadEventEnd, performance.now()]))))"""


def timed(command):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/: yield_loop and velkthread-view")
    parser.add_argument("--threads", type=int, default=2000, help="yield_loop's thread count (2000)")
    parser.add_argument("--rounds", type=int, default=7, help="openings of each page (7)")
    options = parser.parse_args()
    browser = find_browser()
    if browser is None:
        sys.exit("page_bench: chromium-headless-shell is not installed (Debian: chromium-headless-shell)")
    view = [sys.executable, os.path.join(options.bin, "velkthread-view")]
    with tempfile.TemporaryDirectory() as folder:
        log, output = os.path.join(folder, "events.json"), os.path.join(folder, "output")
        with open(output, "wb") as out:
            subprocess.run([os.path.join(options.bin, "yield_loop"), str(options.threads)], stdout=out, check=True,
                           env=dict(os.environ, VELKTHREAD_EVENTS=log))
        page, picture = os.path.join(folder, "run.html"), os.path.join(folder, "run.svg")
        writing = [("html", view + ["html", "--log", log, "--output", output, "--to", page]),
                   ("annotate", view + ["annotate", "--log", log, "--output", output, "--to", os.devnull]),
                   ("svg", view + ["svg", "--log", log, "--to", picture])]
        written = {name: min(timed(command) for _ in range(3)) for name, command in writing}
        text = os.path.join(folder, "text.html")
        with open(output, encoding="utf-8", errors="replace") as printed, open(text, "w", encoding="utf-8") as out:
            out.write("<!DOCTYPE html><meta charset='utf-8'><pre>" + html.escape(printed.read()) + "</pre>")
        pages = [("page, first step", f"file://{page}"), ("page, #step=end", f"file://{page}#step=end"),
                 ("floor: the picture alone", f"file://{picture}"), ("floor: the output as text", f"file://{text}")]
        opened = {name: [] for name, _ in pages}
        with Browser(browser, 1280, 800) as chromium:
            for _ in range(options.rounds):
                for name, url in pages:
                    chromium.open(url)
                    opened[name].append(chromium.evaluate(OPENED))
        print(f"yield_loop {options.threads}: page {os.path.getsize(page) / 1e6:.1f} MB, picture "
              f"{os.path.getsize(picture) / 1e3:.0f} kB, output {os.path.getsize(output) / 1e6:.1f} MB")
        print(f"opened in Chromium, median of {options.rounds} (ms):")
        print(f"{'':28} {'loaded':>8} {'painted':>8} {'painted / text floor':>21}")
        floor = statistics.median(painted for _, painted in opened["floor: the output as text"])
        for name, _ in pages:
            loaded = statistics.median(load for load, _ in opened[name])
            painted = statistics.median(paint for _, paint in opened[name])
            print(f"{name:28} {loaded:8.0f} {painted:8.0f} {painted / floor:21.2f}")
        print("written by velkthread-view from the saved run, best of 3 (s):")
        for name, seconds in written.items():
            print(f"{name:28} {seconds:8.2f} {seconds / written['annotate']:8.2f} x annotate")


if __name__ == "__main__":
    main()
