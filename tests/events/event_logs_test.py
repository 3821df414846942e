"""The event log (VELKTHREAD_EVENTS=FILE) of the demonstration programs and
of runs that end in an error, each compared whole with what the scheduling
rules predict, and every log checked against the rules of the Trace Event
Format.

Usage: event_logs_test.py --bin DIR --scenarios DIR [unittest arguments]

Each expected log is written below as the events the rules give, one call
a line; Expected turns them into the exact records the library writes (the
pieces each call prints, one step per event, the slices of each turn, the
flow arrows), so that a test reads as the run it describes. Addresses are
the offsets nm shows for the program's own symbols.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from support import arguments, program_symbols, run_with_log

BIN, SCENARIOS = arguments()

# The pieces each kind of event prints (DEBUG 1).
PIECES = {
    "init": "THREAD_INIT\nCONTEXT_ALLOC\n",
    "create": "THREAD_CREATE\nCONTEXT_ALLOC\n",
    "yield": "THREAD_YIELD\n",
    "yield alone": "THREAD_YIELD\n",
    "block": "THREAD_LOCK: already held\n",
    "waitall": "THREAD_WAITALL\n",
    "take": "THREAD_LOCK: lock aquired\n",
    "release": "THREAD_UNLOCK: lock freed\nend of unlock\n",
    "hand-off": "THREAD_UNLOCK: lock given\nend of unlock\n",
    "unlock free": "THREAD_UNLOCK" + "end of unlock\n",
}

SCHEDULER, MAIN = 0, 1


def record(name, phase, ts, tid, extra=""):
    return (f'{{"name":{json.dumps(name)},"ph":"{phase}","ts":{ts},"pid":1,"tid":{tid}' + extra + "}")


def args_text(args):
    return ",".join(f"{json.dumps(k)}:{json.dumps(v, separators=(',', ':'))}" for k, v in args)


class Expected:
    """The log of a run, built event by event as the rules have it."""

    def __init__(self, path, library):
        self.path = path
        self.symbols = program_symbols(path)
        self.module = os.path.basename(path)
        self.records = [
            record("process_name", "M", 0, MAIN, f',"args":{{"name":{json.dumps(self.module)}}}'),
            record("velkthread", "M", 0, MAIN, f',"args":{{"program":{json.dumps(path)},'
                   f'"library":{json.dumps(library)},"debug":1,"stack_size":262144}}'),
        ]
        self._name_track(MAIN, "main", 0)
        self._name_track(SCHEDULER, "scheduler", 1)
        self.records.append(record("running", "B", 0, MAIN))
        self.step = 0
        self.flows = 0
        self.declared = False
        self.scheduler_pieces = None  # what the scheduler prints when it next gets control
        self.first_activation = True
        self.taken_from_ready = False

    def address(self, symbol):
        if not self.declared:
            self.declared = True
            self.records.append(record("velkthread_module", "M", 0, MAIN, f',"args":{{"module":'
                                       f'{json.dumps(self.module)},"path":{json.dumps(self.path)}}}'))
        return f"{self.module}+0x{self.symbols[symbol]:x}"

    def _name_track(self, tid, name, index):
        self.records.append(record("thread_name", "M", 0, tid, f',"args":{{"name":{json.dumps(name)}}}'))
        self.records.append(record("thread_sort_index", "M", 0, tid, f',"args":{{"sort_index":{index}}}'))

    def _instant(self, name, tid, args=(), pieces="", unflushed=""):
        args = list(args)
        if pieces:
            args.append(("trace", pieces))
        if unflushed:
            args.append(("unflushed", len(unflushed)))
        self.records.append(record(name, "i", self.step, tid, f',"s":"t","args":{{{args_text(args)}}}'))

    def event(self, who, name, args=(), unflushed=""):
        """An event of the context on the processor, printing its pieces."""
        self.step += 1
        self._instant(name, who, args, PIECES.get(name, ""), unflushed)

    # The calls, as the programs make them.

    def init(self):
        self.event(MAIN, "init")

    def lock_init(self, lock):
        self.event(MAIN, "lock init", [("lock", self.address(lock))])

    def cond_init(self, cond):
        self.event(MAIN, "cond init", [("cond", self.address(cond))])

    def create(self, who, number, entry, arg):
        entry_at = self.address(entry)
        self._name_track(number, f"{entry_at}(0x{arg:x})", number)
        self.event(who, "create", [("context", number), ("entry", entry_at), ("arg", f"0x{arg:x}")])

    def take(self, who, lock):
        self.event(who, "take", [("lock", self.address(lock))])

    def release(self, who, lock):
        self.event(who, "release", [("lock", self.address(lock))])

    def hand_off(self, who, lock, to):
        self.event(who, "hand-off", [("lock", self.address(lock)), ("to", to)])
        self._flow("hand-off", "lock", who, to)

    def signal(self, who, cond, wakes, unflushed=""):
        self.event(who, "signal", [("cond", self.address(cond)), ("wakes", wakes)], unflushed)
        self._flow("wake", "cond", who, wakes)

    def _flow(self, name, category, source, target):
        self.flows += 1
        for phase, tid in (("s", source), ("f", target)):
            self.records.append(record(name, phase, self.step, tid, f',"cat":"{category}","id":{self.flows}'))

    def waitall_returns(self, result):
        self.event(MAIN, "waitall returns", [("result", result)])

    # Giving up the processor and the scheduler's answer: the scheduler prints
    # "THREAD_WASH" when it first runs, and later "back in wash" when a
    # context it took off the ready queue gives control back.

    def leave(self, who, name, args=(), unflushed=""):
        """who gives up the processor (yield, block, sleep, waitall) or
        returns; the scheduler gets it."""
        self.step += 1
        self._instant(name, who, args, PIECES.get(name, ""), unflushed)
        self.records.append(record("running", "E", self.step, who))
        self.records.append(record("running", "B", self.step, SCHEDULER))
        if self.first_activation:
            self.scheduler_pieces = "THREAD_WASH\n"
            self.first_activation = False
        else:
            self.scheduler_pieces = "back in wash\n" if self.taken_from_ready else ""

    def yields(self, who):
        self.leave(who, "yield")

    def blocks(self, who, lock, holder):
        self.leave(who, "block", [("lock", self.address(lock)), ("holder", holder)])

    def waits(self, who, lock, cond, handed_to=None):
        """thread_wait: the release of the lock, then asleep on cond."""
        if handed_to is None:
            self.release(who, lock)
        else:
            self.hand_off(who, lock, handed_to)
        self.leave(who, "sleep", [("cond", self.address(cond))])

    def returns(self, who, unflushed=""):
        self.leave(who, "return", unflushed=unflushed)

    def run(self, number, nothing_ready=False):
        self.step += 1
        args = [("context", number)] + ([("nothing_ready", True)] if nothing_ready else [])
        self._instant("run", SCHEDULER, args, self.scheduler_pieces)
        self.scheduler_pieces = ""
        self.records.append(record("running", "E", self.step, SCHEDULER))
        self.records.append(record("running", "B", self.step, number))
        self.taken_from_ready = not nothing_ready

    def free(self, number):
        self.step += 1
        self._instant("free", SCHEDULER, [("context", number)], self.scheduler_pieces + "killing peasent\n")
        self.scheduler_pieces = ""

    def returns_and_is_freed(self, who, unflushed=""):
        self.returns(who, unflushed)
        self.free(who)

    def error(self, who, pieces):
        self.step += 1
        self._instant("error", who, (), pieces)

    def exit(self, who, unflushed=""):
        self.step += 1
        self._instant("exit", who, (), "", unflushed)
        self.records.append(record("running", "E", self.step, who))

    def text(self):
        return "[\n" + ",\n".join(self.records) + "\n]\n"


def expected_for(path):
    # The log names the library as the loader found it, through the
    # program's run path.
    folder = arguments.library if os.path.dirname(path) == BIN else arguments.scenario_library
    return Expected(path, os.path.join(folder, "libvelkthread.so.1"))


def deadlock():
    log = expected_for(os.path.join(BIN, "deadlock"))
    ab, ba = 2, 3
    log.init()
    log.lock_init("A")
    log.lock_init("B")
    log.create(MAIN, ab, "threadLockAB", 0)
    log.create(MAIN, ba, "threadLockBA", 1)
    log.leave(MAIN, "waitall")
    log.run(ab)
    log.take(ab, "A")
    log.yields(ab)
    log.run(ba)
    log.take(ba, "B")
    log.yields(ba)
    log.run(ab)
    log.blocks(ab, "B", ba)
    log.run(ba)
    log.blocks(ba, "A", ab)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(-1)
    log.exit(MAIN, unflushed="Deadlock detected . Return value = -1\n")
    return log


def cond_wake():
    log = expected_for(os.path.join(BIN, "cond_wake"))
    ones, two = [2, 3, 4, 5, 6], 7
    log.init()
    log.lock_init("lockCond")
    log.cond_init("condWait")
    for i, one in enumerate(ones):
        log.create(MAIN, one, "threadOne", i)
    log.create(MAIN, two, "threadTwo", 5)
    log.leave(MAIN, "waitall")
    # Each threadOne takes the lock and sleeps, which frees it.
    for one in ones:
        log.run(one)
        log.take(one, "lockCond")
        log.waits(one, "lockCond", "condWait")
    log.run(two)
    # Each round wakes the oldest sleeper; the yield puts threadTwo behind it.
    for one in ones:
        log.take(two, "lockCond")
        log.signal(two, "condWait", one)
        log.release(two, "lockCond")
        log.yields(two)
        log.run(one)
        log.take(one, "lockCond")
        log.release(one, "lockCond")
        log.returns_and_is_freed(one)
        log.run(two)
    log.returns_and_is_freed(two)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)
    return log


def lock_handoff():
    log = expected_for(os.path.join(BIN, "lock_handoff"))
    first, others = 2, [3, 4, 5, 6]
    log.init()
    log.lock_init("lockCond")
    log.create(MAIN, first, "threadOne", 0)
    for i, other in enumerate(others, start=1):
        log.create(MAIN, other, "threadTwo", i)
    log.leave(MAIN, "waitall")
    log.run(first)
    log.take(first, "lockCond")
    log.yields(first)  # after five lines, holding the lock
    holder = first
    for other in others:
        log.run(other)
        log.blocks(other, "lockCond", first)
    log.run(first)
    # Each holder prints its lines, hands the lock to the oldest waiter and
    # ends; the last one frees it.
    for other in others:
        log.hand_off(holder, "lockCond", other)
        log.returns_and_is_freed(holder)
        log.run(other)
        holder = other
    log.release(holder, "lockCond")
    log.returns_and_is_freed(holder)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)
    return log


def ping_pong():
    log = expected_for(os.path.join(BIN, "ping_pong"))
    one, two = 2, 3
    log.init()
    log.lock_init("lockCond")
    log.cond_init("signalFromOne")
    log.cond_init("signalFromTwo")
    log.create(MAIN, one, "threadOne", 0)
    log.create(MAIN, two, "threadTwo", 0)
    log.leave(MAIN, "waitall")
    log.run(one)
    log.take(one, "lockCond")
    log.waits(one, "lockCond", "signalFromTwo")
    log.run(two)
    for round_ in range(5):
        log.take(two, "lockCond")
        log.signal(two, "signalFromTwo", one)
        log.waits(two, "lockCond", "signalFromOne")
        log.run(one)
        log.take(one, "lockCond")  # retaken inside its wait
        log.signal(one, "signalFromOne", two, unflushed="1")
        log.release(one, "lockCond")
        if round_ < 4:
            log.take(one, "lockCond")
            log.waits(one, "lockCond", "signalFromTwo")
        else:
            log.returns_and_is_freed(one)
        log.run(two)
        log.take(two, "lockCond")  # retaken inside its wait
        log.release(two, "lockCond")
    log.returns_and_is_freed(two)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)
    return log


def line_printer():
    log = expected_for(os.path.join(BIN, "line_printer"))
    printer, feeder = 2, 3
    log.init()
    log.lock_init("lock")
    log.cond_init("ready1")
    log.create(MAIN, printer, "thread1", 0)
    log.create(MAIN, feeder, "thread2", 0)
    log.leave(MAIN, "waitall")
    log.run(printer)
    log.take(printer, "lock")
    log.waits(printer, "lock", "ready1")
    log.run(feeder)
    for _ in range(2):
        log.signal(feeder, "ready1", printer)
        log.yields(feeder)
        log.run(printer)
        log.take(printer, "lock")
        log.waits(printer, "lock", "ready1")
        log.run(feeder)
    log.returns_and_is_freed(feeder, unflushed="thread2 complete\n")
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(-1)
    log.exit(MAIN, unflushed="Deadlock occurred\n")
    return log


def double_lock():
    path = os.path.join(SCENARIOS, "lock_scenarios")
    log = expected_for(path)
    log.init()
    log.lock_init("L")
    log.create(MAIN, 2, "(anonymous namespace)::lock_twice", 0)
    log.leave(MAIN, "waitall")
    log.run(2)
    log.take(2, "L")
    log.error(2, "THREAD_LOCKerror: thread_lock: lock is already held by caller\n")
    log.exit(2)
    return log


def wait_with_free_lock():
    path = os.path.join(SCENARIOS, "cond_scenarios")
    log = expected_for(path)
    log.init()
    log.lock_init("L")
    log.cond_init("(anonymous namespace)::C")
    log.error(MAIN, "error: thread_wait: must be called with lock held\n")
    log.exit(MAIN)
    return log


CASES = {
    "deadlock": (deadlock, ["deadlock"], 0),
    "cond_wake": (cond_wake, ["cond_wake"], 0),
    "lock_handoff": (lock_handoff, ["lock_handoff"], 0),
    "ping_pong": (ping_pong, ["ping_pong"], 0),
    "line_printer": (line_printer, ["line_printer"], 0),
    "double_lock": (double_lock, ["lock_scenarios", "double_lock"], 1),
    "wait_with_free_lock": (wait_with_free_lock, ["cond_scenarios", "wait_with_free_lock"], 1),
}


def command_of(words):
    folder = BIN if words[0] in ("deadlock", "cond_wake", "lock_handoff", "ping_pong", "line_printer") else SCENARIOS
    return [os.path.join(folder, words[0])] + words[1:]


# ---- The format's rules ------------------------------------------------------------


def format_problems(text, complete=True):
    """What breaks the Trace Event Format's rules in a log: [] when none.
    A log cut off by a kill has no closing bracket and may end inside a turn."""
    problems = []
    body = text.rstrip()
    if not body.endswith("]"):
        if complete:
            problems.append("no closing bracket")
        body += "\n]"
    try:
        records = json.loads(body)
    except json.JSONDecodeError as error:
        return [f"not JSON: {error}"]
    if not isinstance(records, list):
        return ["not an array of events"]
    named = {r["tid"] for r in records if r.get("ph") == "M" and r.get("name") == "thread_name"}
    open_slices, starts, ends, last_ts = {}, {}, {}, -1
    for r in records:
        for key in ("name", "ph", "ts", "pid", "tid"):
            if key not in r:
                problems.append(f"a record without {key}: {r}")
        phase, tid = r.get("ph"), r.get("tid")
        if phase != "M":
            if tid not in named:
                problems.append(f"track {tid} is not named")
            if r["ts"] < last_ts:
                problems.append(f"time goes back at {r}")
            last_ts = r["ts"]
        if phase == "B":
            if tid in open_slices:
                problems.append(f"track {tid} begins a slice inside another")
            if any(t != tid for t in open_slices):
                problems.append(f"two contexts run at once at {r}")
            open_slices[tid] = r["ts"]
        elif phase == "E":
            if open_slices.pop(tid, None) is None:
                problems.append(f"track {tid} ends a slice it did not begin")
        elif phase == "i" and r.get("s") != "t":
            problems.append(f"an instant without thread scope: {r}")
        elif phase == "s":
            starts[r["id"]] = r
        elif phase == "f":
            ends[r["id"]] = r
    if complete and open_slices:
        problems.append(f"slices left open: {open_slices}")
    if len(open_slices) > 1:
        problems.append(f"more than one slice open: {open_slices}")
    if set(starts) != set(ends):
        problems.append(f"flows not matched: {sorted(set(starts) ^ set(ends))}")
    for flow, start in starts.items():
        end = ends.get(flow)
        if end and (end["name"], end.get("cat"), end["ts"]) != (start["name"], start.get("cat"), start["ts"]):
            problems.append(f"flow {flow} ends differently from its start")
    return problems


def without_notice(stderr):
    """Standard error without AddressSanitizer's notice that it does not fully
    support swapcontext, which names the process (an asan build prints it at
    the first switch of every run)."""
    return re.sub(rb"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n", b"", stderr)


class EventLogs(unittest.TestCase):
    def check(self, case):
        make, words, status = CASES[case]
        result, text = run_with_log(command_of(words))
        self.assertEqual(result.returncode, status)
        self.assertEqual(format_problems(text), [])
        self.maxDiff = None
        self.assertEqual(text, make().text())

    def test_deadlock(self):
        self.check("deadlock")

    def test_cond_wake(self):
        self.check("cond_wake")

    def test_lock_handoff(self):
        self.check("lock_handoff")

    def test_ping_pong(self):
        self.check("ping_pong")

    def test_line_printer(self):
        self.check("line_printer")

    def test_double_lock(self):
        self.check("double_lock")

    def test_wait_with_free_lock(self):
        self.check("wait_with_free_lock")

    def test_output_unchanged(self):
        """With the log and without it, the same output and status."""
        for case, (_, words, _) in CASES.items():
            plain = subprocess.run(command_of(words), capture_output=True, check=False)
            logged, _ = run_with_log(command_of(words))
            self.assertEqual((logged.stdout, without_notice(logged.stderr), logged.returncode),
                             (plain.stdout, without_notice(plain.stderr), plain.returncode), case)

    def test_killed_run(self):
        """A run killed in the middle keeps every event up to the kill: the
        log lacks its closing bracket and ends inside a turn, but keeps the
        format's other rules."""
        result, text = run_with_log([os.path.join(SCENARIOS, "thread_scenarios"), "killed_in_thread"])
        self.assertEqual(result.returncode, -9)
        self.assertEqual(format_problems(text, complete=False), [])
        self.assertFalse(text.rstrip().endswith("]"))
        records = json.loads(text.rstrip() + "\n]")
        kinds = [r["name"] for r in records if r["ph"] == "i"]
        self.assertEqual(kinds[-1], "hand-off")

    def test_bad_file(self):
        """A FILE that cannot be used ends the program at thread_libinit."""
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "link")
            os.symlink(os.path.join(folder, "target"), link)
            hard = os.path.join(folder, "hard")
            with open(os.path.join(folder, "first"), "w", encoding="utf-8"):
                pass
            os.link(os.path.join(folder, "first"), hard)
            for path, reason in ((os.path.join(folder, "no", "such"), "No such file or directory"),
                                 (link, "Too many levels of symbolic links"),
                                 (folder, "Is a directory"),
                                 ("/dev/null", "not a plain file"),
                                 (hard, "has other names (hard links); not overwritten")):
                result = subprocess.run([os.path.join(BIN, "deadlock")], capture_output=True, check=False,
                                        env=dict(os.environ, VELKTHREAD_EVENTS=path))
                self.assertEqual((result.stdout, result.stderr.decode(), result.returncode),
                                 (b"", f"velkthread: event log {path}: {reason}\n", 1), path)
            self.assertFalse(os.path.exists(os.path.join(folder, "target")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
