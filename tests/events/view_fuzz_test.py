"""velkthread-view under a fuzz of logs: real logs of this build (a deadlock,
hand-offs, signals, a misuse, a program's own odd output) and a wrapped
crafted one, each cut, corrupted and rewritten at random, read by every
subcommand. Whatever the log, the tool ends with status 0, or 2 and one
line that says what is wrong: never a traceback, never its own internal
error. The seeds are fixed, so a failure names the seed that replays it,
and the run is bounded (a few hundred cases, seconds on two cores).
VELKTHREAD_VIEW_FUZZ_SEEDS=FIRST:COUNT plays other seeds.

Usage: view_fuzz_test.py --bin DIR --scenarios DIR [unittest arguments]
"""

import contextlib
import io
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unittest

from crafted import Crafted, library_vocabulary
from support import arguments, run_tests

BIN, SCENARIOS = arguments()
from velkthread_tools.view import cli  # noqa: E402 (support puts the package on the path)

SEEDS = os.environ.get("VELKTHREAD_VIEW_FUZZ_SEEDS", "0:160")
if not re.fullmatch(r"[0-9]+:[0-9]+", SEEDS):
    sys.exit(f"usage: VELKTHREAD_VIEW_FUZZ_SEEDS=FIRST:COUNT, not {SEEDS!r}")
FIRST, CASES = map(int, SEEDS.split(":"))
SUBCOMMANDS = ("annotate", "svg", "html", "perfetto")

# What a mutation may write in place of a number or a string.
NUMBERS = [b"0", b"-1", b"10000000000000", b"1e400", b"9" * 30, b"true", b"null", b'"7"', b"[]", b"{}"]
STRINGS = [b'""', b'"\\u001b[2J"', b'"\\ud800"', b'"a\\"b"', b'"' + b"x" * 300 + b'"', b'"0x0"',
           b'"deadlock+0x1290"', b'"@options"', b'"--plugin=x.so"', b"1", b'"\\n"']
RECORDS = [b'{"name":"yield","ph":"i","ts":1,"pid":1,"tid":2,"s":"t","args":{}}',
           b'{"name":"run","ph":"i","ts":1,"pid":1,"tid":0,"s":"t","args":{"context":99}}',
           b'{"name":"hand-off","ph":"i","ts":1,"pid":1,"tid":5,"s":"t","args":{"lock":"0x1","to":1}}',
           b'{"name":"running","ph":"E","ts":1,"pid":1,"tid":7}',
           b'{"name":"thread_name","ph":"M","ts":0,"pid":1,"tid":9,"args":{"name":"x"}}',
           b'{"name":"velkthread_ring","ph":"M","ts":0,"pid":1,"tid":1,"args":{"start":1,"oldest":1,"dropped":0}}',
           b"]", b"[", b",", b"{", b'{"name":"free","ph":"i","ts":1,"pid":1,"tid":0,"s":"t","args":{"context":2,'
           b'"locks_held":3}}']


def logs_and_outputs():
    """The logs mutated, each with the output of its run."""
    runs = [[os.path.join(BIN, name)] for name in ("deadlock", "lock_handoff", "cond_wake", "ping_pong")]
    runs += [[os.path.join(SCENARIOS, "lock_scenarios"), "double_lock"],
             [os.path.join(SCENARIOS, "view_programs"), "own_output"]]
    found = []
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "events.json")
        for command in runs:
            output = subprocess.run(command, capture_output=True, check=False,
                                    env=dict(os.environ, VELKTHREAD_EVENTS=log)).stdout
            with open(log, "rb") as text:
                found.append((text.read(), output))
    wrapped = Crafted(library_vocabulary([os.path.join(BIN, "yield_loop"), "0"]))
    for step in range(40):
        wrapped.event("yield", 2 + step % 2, trace="THREAD_YIELD\n")
        wrapped.event("run", 0, context=2 + (step + 1) % 2, trace="back in wash\n")
    found.append((wrapped.layout(newest=30, dropped=100), b"THREAD_YIELD\nback in wash\n" * 60))
    return found


def mutated(data, rng):
    """data changed in one to three ways, chosen by rng."""
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(8)
        lines = data.split(b"\n")
        if kind == 0 and data:
            data = data[:rng.randrange(len(data))]
        elif kind == 1 and data:
            data = bytearray(data)
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        elif kind == 2 and len(lines) > 2:
            del lines[rng.randrange(1, len(lines))]
            data = b"\n".join(lines)
        elif kind == 3 and len(lines) > 2:
            at = rng.randrange(1, len(lines))
            lines.insert(at, lines[rng.randrange(1, len(lines))])
            data = b"\n".join(lines)
        elif kind == 4 and len(lines) > 3:
            i, j = rng.randrange(1, len(lines)), rng.randrange(1, len(lines))
            lines[i], lines[j] = lines[j], lines[i]
            data = b"\n".join(lines)
        elif kind == 5:
            numbers = list(re.finditer(rb"(?<=[:\[,])-?[0-9]+", data))
            if numbers:
                number = rng.choice(numbers)
                data = data[:number.start()] + rng.choice(NUMBERS) + data[number.end():]
        elif kind == 6:
            strings = list(re.finditer(rb'(?<=:)"[^"\\]*"', data))
            if strings:
                string = rng.choice(strings)
                data = data[:string.start()] + rng.choice(STRINGS) + data[string.end():]
        elif kind == 7 and len(lines) > 1:
            lines.insert(rng.randrange(1, len(lines)), rng.choice(RECORDS) + b",")
            data = b"\n".join(lines)
    return data


class Fuzz(unittest.TestCase):
    def test_logs(self):
        sources = logs_and_outputs()
        started = time.monotonic()
        with tempfile.TemporaryDirectory() as folder:
            log, out = os.path.join(folder, "log.json"), os.path.join(folder, "out")
            statuses = {}
            for seed in range(FIRST, FIRST + CASES):
                rng = random.Random(seed)
                data, output = rng.choice(sources)
                with open(log, "wb") as text:
                    text.write(mutated(data, rng))
                with open(out, "wb") as text:
                    text.write(output)
                for subcommand in SUBCOMMANDS:
                    words = [subcommand, "--log", log, "--to", os.devnull]
                    if subcommand in ("annotate", "html"):
                        words += ["--output", out]
                    errors = io.StringIO()
                    with contextlib.redirect_stderr(errors):
                        status = cli.main(words)
                    said = errors.getvalue()
                    statuses[status] = statuses.get(status, 0) + 1
                    replay = f"seed {seed}, {subcommand}: {said!r}"
                    self.assertIn(status, (0, 2), replay)
                    self.assertNotIn("Traceback", said, replay)
                    self.assertNotIn("internal error", said, replay)
                    said_lines = said.splitlines()
                    self.assertTrue(all(line.startswith("velkthread-view: ") for line in said_lines), replay)
                    if status == 2:
                        self.assertTrue(said_lines and "refused" not in said_lines[-1], replay)
                    self.assertTrue(all(ch.isprintable() for ch in said.replace("\n", "")), replay)
            self.assertEqual(sorted(os.listdir(folder)), ["log.json", "out"])
        took = time.monotonic() - started
        print(f"{CASES} logs, {CASES * len(SUBCOMMANDS)} runs in {took:.1f} s; statuses {json.dumps(statuses)}")
        # Both kinds of end are met: the fuzz reaches past the first record.
        self.assertGreater(statuses.get(0, 0), CASES // 10)
        self.assertGreater(statuses.get(2, 0), CASES // 10)


if __name__ == "__main__":
    run_tests()
