#!/usr/bin/env python3
"""Times every command of the gdb extension among many contexts.

    bench/gdb_commands.py [--build DIR] [--extension FILE] [--baseline FILE]
                          [--rounds N] [--sessions N] [THREADS ...]

runs DIR/bin/gdb_scale THREADS (build-bench by default; THREADS 1000 and
10000 by default) under gdb with the extension FILE (gdb/velkthread-gdb.py
by default) sourced, stops it where all its threads have parked
(gdb_scale.cpp says how), and times each command, as the CPU time gdb
spends on it, as the first thing gdb does at a stop of its own: the program
stops again before every command, so nothing one command found is left for
the next. Each command is timed in every round and the median is given; the
ratio of the times at the largest and the smallest count shows how a
command's cost grows with the contexts. With --baseline, another copy of
the extension (the one before a change) is timed too, in sessions of its
own taking turns with the extension's at each count, and the ratio of the
two at the largest count is given for each command. With --sessions N each
copy has N sessions at each count, and a command's time is the median of
theirs: the machine's load moves between sessions, so turns of several
keep a busy spell from falling on one copy alone.

Run by python3, this file starts gdb, which runs it again inside itself
(where the module gdb exists) to do the timing.
"""

import os
import re
import sys

# Timed beside every command of the extension (as gdb lists them): the
# backtrace of one context, and the printers of a lock with thousands of
# waiters and of the ready queue.
MORE_COMMANDS = ["velkthread backtrace held.waiting->head->data", "print held", "print *ready"]

# The program stops this many times per round, at most: one stop per command.
MAX_COMMANDS = 50


def inside_gdb():
    """The timing, in gdb: one session, the program stopped in
    everyone_parked, each command timed at a stop of its own; the medians
    written to the file VELKTHREAD_BENCH_OUT names."""
    import statistics
    import time

    import gdb

    rounds = int(os.environ["VELKTHREAD_BENCH_ROUNDS"])
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("break everyone_parked", to_string=True)
    # A run command with a redirection takes no arguments from --args.
    gdb.execute("run %s > /dev/null" % os.environ["VELKTHREAD_BENCH_ARGS"], to_string=True)
    listed = gdb.execute("help velkthread", to_string=True)
    commands = ["velkthread"] + re.findall(r"^(velkthread [\w-]+) -- ", listed, re.MULTILINE) + MORE_COMMANDS
    times = {command: [] for command in commands[:MAX_COMMANDS]}
    for _ in range(rounds):
        for command in times:
            gdb.execute("continue", to_string=True)  # a stop of its own
            start = time.process_time()
            gdb.execute(command, to_string=True)
            times[command].append(time.process_time() - start)
    with open(os.environ["VELKTHREAD_BENCH_OUT"], "w", encoding="utf-8") as out:
        for command in times:
            out.write("%.6f\t%s\n" % (statistics.median(times[command]), command))
    gdb.execute("kill", to_string=True)


def session(gdb_path, program, threads, extension, rounds):
    """{command: seconds} of one gdb session."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory(prefix="velkthread-gdb-bench-") as directory:
        out = os.path.join(directory, "times")
        stops = rounds * MAX_COMMANDS + 1
        env = dict(os.environ, VELKTHREAD_BENCH_ROUNDS=str(rounds), VELKTHREAD_BENCH_OUT=out)
        env["VELKTHREAD_BENCH_ARGS"] = "%d %d" % (threads, stops)
        command = [gdb_path, "-batch", "-nx", "-iex", "set debuginfod enabled off"]
        command += ["-ex", "source " + extension, "-x", os.path.realpath(__file__)]
        command.append(program)
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if not os.path.exists(out):
            sys.exit("gdb_commands: the session with %s failed:\n%s%s" % (extension, done.stdout, done.stderr))
        with open(out, encoding="utf-8") as times:
            return {command: float(seconds) for seconds, command in (line.rstrip("\n").split("\t") for line in times)}


def main():
    import argparse
    import shutil

    here = os.path.dirname(os.path.realpath(__file__))
    parser = argparse.ArgumentParser(description="Times the gdb extension's commands among many contexts.")
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"), help="a build with gdb_scale")
    parser.add_argument("--extension", default=os.path.join(here, "..", "gdb", "velkthread-gdb.py"))
    parser.add_argument("--baseline", help="another copy of the extension, timed beside it")
    parser.add_argument("--rounds", type=int, default=3, help="times each command is timed (the median is given)")
    parser.add_argument("--sessions", type=int, default=1, help="sessions of each copy at each count, taking turns")
    parser.add_argument("threads", type=int, nargs="*", default=[1000, 10000])
    options = parser.parse_args()
    gdb_path = shutil.which("gdb")
    if gdb_path is None:
        sys.exit("gdb_commands: gdb is not installed")
    program = os.path.join(os.path.abspath(options.build), "bin", "gdb_scale")
    if not os.access(program, os.X_OK):
        sys.exit("gdb_commands: no %s: build it first (cmake --workflow --preset bench)" % program)
    if options.rounds < 1 or options.sessions < 1 or any(threads < 1 for threads in options.threads):
        sys.exit("gdb_commands: the rounds, sessions and thread counts must be at least 1")
    extensions = [("extension", os.path.abspath(options.extension))]
    if options.baseline is not None:
        extensions.append(("baseline", os.path.abspath(options.baseline)))
    import statistics

    results = {}
    for threads in options.threads:
        times = {label: [] for label, _ in extensions}
        for turn in range(options.sessions):
            for label, extension in extensions:
                sys.stderr.write("timing %s with %d threads (session %d)...\n" % (label, threads, turn + 1))
                times[label].append(session(gdb_path, program, threads, extension, options.rounds))
        for label, sessions in times.items():
            results[label, threads] = {command: statistics.median(one[command] for one in sessions if command in one)
                                       for command in sessions[0]}
    report(results, extensions, options.threads)


def report(results, extensions, counts):
    for label, extension in extensions:
        print("%s: %s" % (label, extension))
    print()
    print("CPU seconds of gdb per command (median of the rounds), each at a stop of its own,")
    print("with THREADS threads parked (the columns), and how they grow from the fewest to the most:")
    print()
    low, high = min(counts), max(counts)
    header = "%-46s" % "command" + "".join("%10s" % ("%d" % n) for n in counts)
    if high != low:
        header += "%14s" % ("%d / %d" % (high, low))
    if len(extensions) > 1:
        header += "%20s" % ("/ baseline at %d" % high)
    print(header)
    for command in results["extension", high]:
        for label, _ in extensions:
            times = [results[label, n].get(command, float("nan")) for n in counts]
            line = "%-46s" % (command if label == "extension" else "  baseline")
            line += "".join("%10.3f" % t for t in times)
            if high != low:
                line += "%14.1f" % (times[-1] / max(times[0], 1e-6))
            if len(extensions) > 1 and label == "extension":
                line += "%20.3f" % (times[-1] / max(results["baseline", high].get(command, float("nan")), 1e-6))
            print(line)


if __name__ == "__main__":
    if "gdb" in sys.modules:  # gdb runs its scripts with its module loaded
        inside_gdb()
    else:
        main()
