"""The event logs as real Trace Event clients read them: Chrome DevTools'
own trace engine (npm @paulirish/trace_engine) draws an arrow for every
hand-off and every wake, from the event to the next turn of the context it
made ready, and finds a thread for every context; speedscope (npm
speedscope, in headless Chromium) loads every log. The logs are those of
the demos, one of a demo under a schedule that sets threads aside, and a
log that wrapped at a small bound.

The packages are those of clients/package-lock.json, which .ci/install-deps
installs with npm ci into the folder given as --clients. A test whose
client is missing (node, the packages, Chromium) is skipped, saying why.

Usage: trace_clients_test.py --bin DIR --scenarios DIR --source DIR --clients DIR [unittest arguments]
"""

import base64
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from support import SKIPPED, Log, arguments, run_with_log

BIN, SCENARIOS = arguments()
CLIENTS = arguments.clients
HERE = os.path.dirname(os.path.abspath(__file__))
TRUSTED_PATH = "/usr/local/bin:/usr/bin:/bin"

DEMOS = ("deadlock", "cond_wake", "lock_handoff", "ping_pong", "line_printer")


def logs():
    """(name, log bytes) of each log the clients are given."""
    runs = [(demo, [os.path.join(BIN, demo)], {}) for demo in DEMOS]
    runs.append(("hand_offs_wrapped", [os.path.join(SCENARIOS, "log_scenarios"), "hand_offs", "3000"],
                 {"VELKTHREAD_EVENTS_LIMIT": "1M"}))
    # Under a schedule that sets threads aside and runs them out of order:
    # the arrows still end at the next turn of the context made ready.
    runs.append(("cond_wake_set_aside", [os.path.join(BIN, "cond_wake")],
                 {"VELKTHREAD_SCHEDULE": "preempt-random:3"}))
    made = []
    for name, command, environment in runs:
        result, data = run_with_log(command, environment)
        if result.returncode != 0:
            raise AssertionError(f"{name} failed: {result.stderr.decode(errors='replace')}")
        made.append((name, data))
    return made


def packages_missing():
    """Why the npm packages cannot be used, or None."""
    if not CLIENTS:
        return "no folder of npm packages given (--clients)"
    with open(os.path.join(HERE, "clients", "package-lock.json"), encoding="utf-8") as ours:
        wanted = ours.read()
    try:
        with open(os.path.join(CLIENTS, "package-lock.json"), encoding="utf-8") as installed:
            if installed.read() != wanted:
                return f"the npm packages in {CLIENTS} are not those of the lock file: run .ci/install-deps"
    except FileNotFoundError:
        return f"the npm packages are not installed in {CLIENTS}: run .ci/install-deps"
    for package in ("@paulirish/trace_engine", "speedscope"):
        if not os.path.isdir(os.path.join(CLIENTS, "node_modules", package)):
            return f"{package} is not installed in {CLIENTS}: run .ci/install-deps"
    return None


def node():
    program = shutil.which("node", path=TRUSTED_PATH)
    if program is None:
        raise unittest.SkipTest("node is not installed (Debian: nodejs)")
    missing = packages_missing()
    if missing:
        raise unittest.SkipTest(missing)
    return program


def contexts_that_ran(log):
    """The contexts with a turn (or the end of one) in the log."""
    return {r["tid"] for r in log.records if r["ph"] in ("B", "E")}


class TraceClients(unittest.TestCase):
    maxDiff = None

    def test_devtools_draws_every_arrow(self):
        """DevTools' engine draws each flow of a log, bound to the event and
        to the start of the turn it ends at; in a whole log those are every
        hand-off and every wake."""
        program = node()
        made = logs()
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, data in made:
                paths.append(os.path.join(folder, name + ".json"))
                with open(paths[-1], "wb") as log:
                    log.write(data)
            result = subprocess.run([program, os.path.join(HERE, "clients", "devtools.mjs"), CLIENTS, *paths],
                                    capture_output=True, text=True, check=False, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        drawn = json.loads(result.stdout.strip().split("\n")[-1])
        for (name, data), found in zip(made, drawn):
            log = Log(data)
            starts = {r["id"]: r for r in log.records if r["ph"] == "s"}
            ends = {r["id"]: r for r in log.records if r["ph"] == "f"}
            # What a flow binds to, where the wrap has left it: its event
            # and the start of the turn it ends at.
            kept = {(r["name"], r["ph"], r["ts"], r["tid"]) for r in log.records}
            expected = [[[s["name"], "i", s["ts"], s["tid"]], ["running", "B", ends[i]["ts"], ends[i]["tid"]]]
                        for i, s in starts.items() if i in ends]
            expected = [flow for flow in expected if all(tuple(event) in kept for event in flow)]
            # A flow's events in time order (the engine keeps them in the
            # file's, which a wrapped ring does not follow).
            drawn_flows = [sorted(flow, key=lambda event: event[2]) for flow in found["flows"]]
            self.assertEqual(sorted(drawn_flows), sorted(expected), name)
            self.assertEqual(sorted(set(found["threads"])), sorted(contexts_that_ran(log)), name)
            if log.dropped == 0:
                woken = [r for r in log.instants() if r["name"] in ("hand-off", "signal")]
                self.assertEqual(len(expected), len(woken), name)
            else:
                self.assertGreater(len(expected), 500, name)

    def test_speedscope_loads_every_log(self):
        """speedscope, in headless Chromium, loads each log and finds a
        thread for every context that ran."""
        node()  # the packages
        browser = shutil.which("chromium-headless-shell", path=TRUSTED_PATH)
        if browser is None:
            raise unittest.SkipTest("chromium-headless-shell is not installed (Debian: chromium-headless-shell)")
        page = os.path.join(CLIENTS, "node_modules", "speedscope", "dist", "release", "index.html")
        flags = ["--no-sandbox"] if os.geteuid() == 0 else []
        for name, data in logs():
            with tempfile.TemporaryDirectory() as folder:
                # What speedscope's own command line writes: a script that
                # hands the page the file.
                script = os.path.join(folder, name + ".js")
                with open(script, "w", encoding="utf-8") as loader:
                    loader.write(f"speedscope.loadFileFromBase64({json.dumps(name + '.json')}, "
                                 f"{json.dumps(base64.b64encode(data).decode())})")
                dom = subprocess.run([browser, *flags, "--disable-gpu", "--virtual-time-budget=20000", "--dump-dom",
                                      f"file://{page}#localProfilePath={script}"],
                                     capture_output=True, text=True, check=True, timeout=120).stdout
            title = re.search(r"<title>(.*?)</title>", dom)
            self.assertEqual(html.unescape(title.group(1)) if title else None, f"{name}.json - speedscope", name)
            threads = re.search(r"\(1/(\d+)\)", dom)
            self.assertEqual(int(threads.group(1)) if threads else None, len(contexts_that_ran(Log(data))), name)


if __name__ == "__main__":
    outcome = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False).result
    if outcome.skipped and len(outcome.skipped) == outcome.testsRun and outcome.wasSuccessful():
        for test, reason in outcome.skipped:
            print(f"skipped {test.id()}: {reason}")
        sys.exit(SKIPPED)
    sys.exit(0 if outcome.wasSuccessful() else 1)
