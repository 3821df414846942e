"""The event log (VELKTHREAD_EVENTS=FILE) of the demonstration programs and
of runs that end in an error, each compared whole with what the scheduling
rules predict, every log checked against the rules of the format and
against its own vocabulary; and the log's file: one writer, its bound, a
truncation under the program, and its growth (a run killed as it grows, a
file that cannot grow).

Usage: event_logs_test.py --bin DIR --scenarios DIR [unittest arguments]

Each expected log is written below as the events the rules give, one call
a line; Expected turns them into the exact bytes the library writes (the
pieces each call prints, one step per event, the slices of each turn, the
flow arrows), so that a test reads as the run it describes. Addresses are
the offsets nm shows for the program's own symbols. What the rules do not
say is taken from the log's opening record: the names of the states and
the arguments of each event (every event named below must be one the
vocabulary lists), the modules loaded.
"""

import ctypes
import fcntl
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from support import Log, arguments, program_symbols, run_tests, run_with_log, without_asan_notice
from velkthread_tools import log as tools_log  # noqa: E402

BIN, SCENARIOS = arguments()
LOG_SCENARIOS = os.path.join(SCENARIOS, "log_scenarios")

# The bound when VELKTHREAD_EVENTS_LIMIT is unset, as the guide gives it,
# and the smallest it accepts.
DEFAULT_LIMIT = 256 << 20
SMALLEST_LIMIT = 1 << 20

# The file's first step of growth, as the README gives it: each step after
# it is as long as the file was, up to 1 MiB, and none goes past the bound.
FIRST_STEP = 16 << 10

# The sizes of lock_t and cond_t, as the compiler lays them out for a
# program.
LOCK_SIZE, COND_SIZE = (int(n) for n in subprocess.run([LOG_SCENARIOS, "sizes"], capture_output=True, text=True,
                                                        check=True).stdout.split())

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
    "set aside": "set aside\n",
}

SCHEDULER, MAIN = 0, 1


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def record(name, phase, ts, tid, extra=""):
    return f'{{"name":{compact(name)},"ph":"{phase}","ts":{ts},"pid":1,"tid":{tid}' + extra + "}"


def args_text(args):
    return ",".join(f"{compact(k)}:{compact(v)}" for k, v in args)


def track_names(tid, name, index):
    return [record("thread_name", "M", 0, tid, f',"args":{{"name":{compact(name)}}}'),
            record("thread_sort_index", "M", 0, tid, f',"args":{{"sort_index":{index}}}')]


def ring_record(offset, start, oldest, dropped):
    """The velkthread_ring record written at `offset` of the file: each
    field 16 characters wide, right-aligned, at an offset that is a
    multiple of 16, past the blanks that pad it."""
    text = ',\n{"name":"velkthread_ring","ph":"M","ts":0,"pid":1,"tid":1,"args":{'
    for key, value in (("start", start), ("oldest", oldest), ("dropped", dropped)):
        text += ("," if key != "start" else "") + f'"{key}":'
        at = offset + len(text)
        text += " " * (-at % 16) + f"{value:>16}"
    return text + "}}"


class Expected:
    """The log of a run, built event by event as the rules have it. `log`
    is the run's own log, for what the rules leave to the library."""

    def __init__(self, path, library, log, schedule=""):
        self.path = path
        self.symbols = program_symbols(path)
        self.module = os.path.basename(path)
        self.events = log.vocabulary["events"]
        vocabulary = dict(log.vocabulary)
        self.vocabulary_problems = []
        for key, value in (("format", 3), ("program", path), ("library", library), ("debug", 1),
                           ("schedule", schedule), ("limit", DEFAULT_LIMIT)):
            if vocabulary.get(key) != value:
                self.vocabulary_problems.append(f"{key} is {vocabulary.get(key)!r}, not {value!r}")
        sizes = vocabulary.get("sizes", {})
        expected_sizes = {"lock_t": LOCK_SIZE, "cond_t": COND_SIZE, "stack": 262144,
                          "stack_mark": sizes.get("stack_mark")}
        if sizes != expected_sizes or not 0 <= sizes["stack_mark"] < sizes["stack"]:
            self.vocabulary_problems.append(f"sizes are {sizes}, not {expected_sizes}")
        self.opening = [record("velkthread", "M", 0, MAIN, f',"args":{compact(log.vocabulary)}')]
        self.opening += [record("velkthread_module", "M", 0, MAIN, f',"args":{compact(r["args"])}')
                         for r in log.opening if r["name"] == "velkthread_module"]
        self.after_ring = [record("process_name", "M", 0, MAIN, f',"args":{{"name":{compact(self.module)}}}')]
        self.after_ring += track_names(MAIN, "main", 0) + track_names(SCHEDULER, "scheduler", 1)
        self.records = [record("running", "B", 0, MAIN)]
        self.step = 0
        self.flows = 0
        self.pending_flows = {}  # context -> the flows that end at its next turn
        self.scheduler_pieces = None  # what the scheduler prints when it next gets control
        self.first_activation = True
        self.taken_from_ready = False

    def address(self, symbol):
        return f"{self.module}+0x{self.symbols[symbol]:x}"

    def _instant(self, name, tid, values=(), pieces="", unflushed=""):
        """The arguments' names come from the vocabulary, in its order; a
        flag is written only when true."""
        if name not in self.events:
            raise AssertionError(f"the log's vocabulary has no event {name!r}")
        keys = list(self.events[name])
        if len(keys) != len(values):
            raise AssertionError(f"{name!r} carries {keys}, not {len(values)} values")
        args = [(k, v) for k, v in zip(keys, values) if self.events[name][k] != "flag" or v]
        if pieces:
            args.append(("trace", pieces))
        if unflushed:
            args.append(("unflushed", len(unflushed)))
        self.records.append(record(name, "i", self.step, tid, f',"s":"t","args":{{{args_text(args)}}}'))

    def event(self, who, name, values=(), unflushed=""):
        """An event of the context on the processor, printing its pieces;
        unflushed: the program's text waiting in stdout before the first of
        them (or, for an event that prints none, when it happens)."""
        self.step += 1
        self._instant(name, who, values, PIECES.get(name, ""), unflushed)

    # The calls, as the programs make them.

    def init(self):
        self.event(MAIN, "init")

    def lock_init(self, lock):
        self.event(MAIN, "lock init", [self.address(lock)])

    def cond_init(self, cond):
        self.event(MAIN, "cond init", [self.address(cond)])

    def create(self, who, number, entry, arg):
        entry_at = self.address(entry)
        self.records += track_names(number, f"{entry_at}(0x{arg:x})", number)
        self.event(who, "create", [number, entry_at, f"0x{arg:x}"])

    def take(self, who, lock, unflushed=""):
        self.event(who, "take", [self.address(lock)], unflushed)

    def release(self, who, lock, unflushed=""):
        self.event(who, "release", [self.address(lock)], unflushed)

    def hand_off(self, who, lock, to, unflushed=""):
        self.event(who, "hand-off", [self.address(lock), to], unflushed)
        self._flow_start("hand-off", who, to)

    def signal(self, who, cond, wakes, unflushed=""):
        self.event(who, "signal", [self.address(cond), wakes], unflushed)
        self._flow_start("signal", who, wakes)

    def _flow_start(self, name, source, target):
        """The arrow of a hand-off or a wake: from its event to the start of
        the next turn of the context it made ready."""
        self.flows += 1
        self.pending_flows.setdefault(target, []).append((name, self.flows, self.step, source))

    def waitall_returns(self, result, pieces="", unflushed=""):
        """thread_waitall returns: with the pieces THREAD_WAITALL when it
        found nothing ready, so did not leave."""
        self.step += 1
        self._instant("waitall returns", MAIN, [result], pieces, unflushed)

    # Under a schedule: the choices.

    def pick(self, ready, position):
        """The scheduler's pick, before the run it names, which carries the
        pieces it printed."""
        self.step += 1
        self._instant("pick", SCHEDULER, [ready, position])

    def switch_point(self, who, ready, position):
        """A set-aside point where contexts were ready; set aside (1), who
        then leaves."""
        self.event(who, "switch point", [ready, position])
        if position == 1:
            self.leave(who, "set aside")

    def step_limit(self, limit):
        """The scheduler stops the run before a turn too many: the pieces it
        printed go with the event."""
        self.step += 1
        self._instant("step limit", SCHEDULER, [limit], self.scheduler_pieces)
        self.scheduler_pieces = ""

    # Giving up the processor and the scheduler's answer: the scheduler prints
    # "THREAD_WASH" when it first runs, and later "back in wash" when a
    # context it took off the ready queue gives control back.

    def leave(self, who, name, values=(), unflushed=""):
        """who gives up the processor (yield, block, sleep, waitall) or
        returns; the scheduler gets it."""
        self.event(who, name, values, unflushed)
        self.records.append(record("running", "E", self.step, who))
        self.records.append(record("running", "B", self.step, SCHEDULER))
        if self.first_activation:
            self.scheduler_pieces = "THREAD_WASH\n"
            self.first_activation = False
        else:
            self.scheduler_pieces = "back in wash\n" if self.taken_from_ready else ""

    def yields(self, who, unflushed=""):
        self.leave(who, "yield", unflushed=unflushed)

    def blocks(self, who, lock, holder, unflushed=""):
        self.leave(who, "block", [self.address(lock), holder], unflushed)

    def waits(self, who, lock, cond, handed_to=None, unflushed=""):
        """thread_wait: the release of the lock, then asleep on cond."""
        if handed_to is None:
            self.release(who, lock, unflushed)
        else:
            self.hand_off(who, lock, handed_to, unflushed)
        self.leave(who, "sleep", [self.address(cond)])

    def returns(self, who, unflushed=""):
        self.leave(who, "return", unflushed=unflushed)

    def run(self, number, nothing_ready=False):
        self.step += 1
        self._instant("run", SCHEDULER, [number, nothing_ready], self.scheduler_pieces)
        self.scheduler_pieces = ""
        self.records.append(record("running", "E", self.step, SCHEDULER))
        self.records.append(record("running", "B", self.step, number))
        # The arrows that end here, each written whole: its start, with the
        # time of its event, then its end.
        for name, flow, step, source in self.pending_flows.pop(number, []):
            self.records.append(record(name, "s", step, source, f',"id":{flow}'))
            self.records.append(record(name, "f", self.step, number, f',"bp":"e","id":{flow}'))
        self.taken_from_ready = not nothing_ready

    def free(self, number, unflushed=""):
        """The scheduler frees a thread that returned; unflushed: what the
        thread left waiting in stdout, which the scheduler's first piece
        flushes."""
        self.step += 1
        self._instant("free", SCHEDULER, [number, 0], self.scheduler_pieces + "killing peasent\n", unflushed)
        self.scheduler_pieces = ""

    def returns_and_is_freed(self, who, unflushed=""):
        self.returns(who, unflushed)
        self.free(who, unflushed)

    def error(self, who, pieces):
        self.step += 1
        self._instant("error", who, [""], pieces)

    def exit(self, who, unflushed=""):
        self.step += 1
        self._instant("exit", who, (), "", unflushed)
        self.records.append(record("running", "E", self.step, who))

    def opening_text(self):
        """The opening records, up to the ring."""
        opening = ("[\n" + ",\n".join(self.opening)).encode()
        rest = "".join(",\n" + r for r in self.after_ring).encode()
        ring = ring_record(len(opening), 0, 0, 0).encode()
        start = len(opening) + len(ring) + len(rest)
        return opening + ring_record(len(opening), start, start, 0).encode() + rest

    def text(self, closed=True):
        """The log's bytes; without the closing bracket unless closed (the
        process exited)."""
        records = "".join(",\n" + r for r in self.records).encode()
        return self.opening_text() + records + (b"\n]\n" if closed else b"")

    def within(self, size):
        """The log as far as a file of `size` bytes holds it: the records
        that fit whole (how many of them, their bytes), the next one being
        the first that does not."""
        text = self.opening_text()
        for count, r in enumerate(self.records):
            following = ("," + "\n" + r).encode()
            if len(text) + len(following) > size:
                return count, text
            text += following
        return len(self.records), text


def expected_for(path, log, schedule=""):
    # The log names the library as the loader found it, through the
    # program's run path.
    folder = arguments.library if os.path.dirname(path) == BIN else arguments.scenario_library
    return Expected(path, os.path.join(folder, "libvelkthread.so.1"), log, schedule)


def deadlock(log):
    log.init()
    log.lock_init("A")
    log.lock_init("B")
    ab, ba = 2, 3
    log.create(MAIN, ab, "threadLockAB", 0)
    log.create(MAIN, ba, "threadLockBA", 1)
    log.leave(MAIN, "waitall")
    log.run(ab)
    log.take(ab, "A", unflushed="Thread id = 0,Before acquiring A\n")
    log.yields(ab, unflushed="Thread id = 0,After acquiring A\n")
    log.run(ba)
    log.take(ba, "B", unflushed="Thread id = 1,Before acquiring B\n")
    log.yields(ba, unflushed="Thread id = 1,After acquiring B\n")
    log.run(ab)
    log.blocks(ab, "B", ba, unflushed="Thread id = 0,Before acquiring B\n")
    log.run(ba)
    log.blocks(ba, "A", ab, unflushed="Thread id = 1,Before acquiring A\n")
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(-1)
    log.exit(MAIN, unflushed="Deadlock detected . Return value = -1\n")


def cond_wake(log):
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
    for i, one in enumerate(ones):
        log.take(two, "lockCond")
        log.signal(two, "condWait", one)
        log.release(two, "lockCond")
        log.yields(two)
        log.run(one)
        log.take(one, "lockCond")
        log.release(one, "lockCond", unflushed=f"My id = {i}\n")
        log.returns_and_is_freed(one)
        log.run(two)
    log.returns_and_is_freed(two)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)


def lock_handoff(log):
    def counts(thread, first, last):
        return "".join(f"From thread {thread} global count = {count}\n" for count in range(first, last + 1))

    first, others = 2, [3, 4, 5, 6]
    log.init()
    log.lock_init("lockCond")
    log.create(MAIN, first, "threadOne", 0)
    for i, other in enumerate(others, start=1):
        log.create(MAIN, other, "threadTwo", i)
    log.leave(MAIN, "waitall")
    log.run(first)
    log.take(first, "lockCond")
    log.yields(first, unflushed=counts(0, 1, 5))  # holding the lock
    for other in others:
        log.run(other)
        log.blocks(other, "lockCond", first)
    log.run(first)
    # Each holder prints its lines, hands the lock to the oldest waiter and
    # ends; the last one frees it.
    holder, printed = first, counts(0, 6, 10)
    for i, other in enumerate(others, start=1):
        log.hand_off(holder, "lockCond", other, unflushed=printed)
        log.returns_and_is_freed(holder)
        log.run(other)
        holder, printed = other, counts(i, 10 * i + 1, 10 * i + 10)
    log.release(holder, "lockCond", unflushed=printed)
    log.returns_and_is_freed(holder)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)


def ping_pong(log):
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
        log.release(one, "lockCond", unflushed="1")
        if round_ < 4:
            log.take(one, "lockCond")
            log.waits(one, "lockCond", "signalFromTwo")
        else:
            log.returns_and_is_freed(one)
        log.run(two)
        log.take(two, "lockCond")  # retaken inside its wait
        log.release(two, "lockCond", unflushed="2")
    log.returns_and_is_freed(two)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN)


def line_printer(log):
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
    for line in ("Line 1\n", "Line 2\n"):
        log.signal(feeder, "ready1", printer)
        log.yields(feeder)
        log.run(printer)
        log.take(printer, "lock")
        log.waits(printer, "lock", "ready1", unflushed=line)
        log.run(feeder)
    log.returns_and_is_freed(feeder, unflushed="thread2 complete\n")
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(-1)
    log.exit(MAIN, unflushed="Deadlock occurred\n")


def alice_and_bob(log):
    """view_programs alice_and_bob under preempt:0,0,1,0,1 (its annotation
    in view_test.py): every choice logged, each set-aside point where a
    context was ready a switch point; bob(0), run first, is set aside at
    the end of its release."""
    alice, bob = 2, 3
    log.init()
    log.lock_init("tally_lock")
    log.create(MAIN, alice, "alice", 0)
    log.switch_point(MAIN, 1, 0)
    log.create(MAIN, bob, "bob", 0)
    log.switch_point(MAIN, 2, 0)
    log.leave(MAIN, "waitall")
    log.pick(2, 1)
    log.run(bob)
    log.take(bob, "tally_lock")
    log.switch_point(bob, 1, 0)
    log.release(bob, "tally_lock")
    log.switch_point(bob, 1, 1)
    log.pick(2, 0)
    log.run(alice)
    log.take(alice, "tally_lock")
    log.switch_point(alice, 1, 0)
    log.release(alice, "tally_lock")
    log.switch_point(alice, 1, 0)
    log.returns_and_is_freed(alice, unflushed="alice made it 2\n")
    log.pick(1, 0)
    log.run(bob)
    log.returns_and_is_freed(bob, unflushed="bob made it 2\n")
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN, unflushed="tally 2\n")


def stopped_at_the_step_limit(log):
    """log_scenarios forever under VELKTHREAD_STEP_LIMIT=3: three turns of
    its two threads, then, instead of the fourth, the step limit and the
    end of the process, on the scheduler's turn."""
    first, second = 2, 3
    log.init()
    log.create(MAIN, first, "(anonymous namespace)::yield_forever", 0)
    log.create(MAIN, second, "(anonymous namespace)::yield_forever", 0)
    log.leave(MAIN, "waitall")
    log.run(first)
    log.yields(first)
    log.run(second)
    log.yields(second)
    log.run(first)
    log.yields(first)
    log.step_limit(3)
    log.exit(SCHEDULER)


def double_lock(log):
    log.init()
    log.lock_init("L")
    log.create(MAIN, 2, "(anonymous namespace)::lock_twice", 0)
    log.leave(MAIN, "waitall")
    log.run(2)
    log.take(2, "L")
    log.error(2, "THREAD_LOCKerror: thread_lock: lock is already held by caller\n")
    log.exit(2)


def wait_with_free_lock(log):
    log.init()
    log.lock_init("L")
    log.cond_init("(anonymous namespace)::C")
    log.error(MAIN, "error: thread_wait: must be called with lock held\n")
    log.exit(MAIN)


def turns(log, count, killed_after=None):
    """log_scenarios turns: two threads yield `count` times each, taking
    turns, and end. killed_after: the first thread kills the program when
    its yield of that turn returns."""
    first, second = 2, 3
    log.init()
    for number in (first, second):
        log.create(MAIN, number, "(anonymous namespace)::take_turns", 0)
    log.leave(MAIN, "waitall")
    log.run(first)
    for turn in range(1, count + 1):
        log.yields(first)
        log.run(second)
        log.yields(second)
        log.run(first)
        if turn == killed_after:
            return
    log.returns_and_is_freed(first)
    log.run(second)
    log.returns_and_is_freed(second)
    log.run(MAIN, nothing_ready=True)
    log.waitall_returns(0)
    log.exit(MAIN, unflushed="waitall returned 0\n")


def printed(records):
    """What a run whose program prints nothing of its own printed, as far
    as these records of its log go: the pieces each event carries."""
    return "".join(json.loads(r)["args"].get("trace", "") for r in records if '"ph":"i"' in r).encode()


DEMOS = ("deadlock", "cond_wake", "lock_handoff", "ping_pong", "line_printer")

CASES = {
    "deadlock": (deadlock, ["deadlock"], 0),
    "cond_wake": (cond_wake, ["cond_wake"], 0),
    "lock_handoff": (lock_handoff, ["lock_handoff"], 0),
    "ping_pong": (ping_pong, ["ping_pong"], 0),
    "line_printer": (line_printer, ["line_printer"], 0),
    "double_lock": (double_lock, ["lock_scenarios", "double_lock"], 1),
    "wait_with_free_lock": (wait_with_free_lock, ["cond_scenarios", "wait_with_free_lock"], 1),
    "alice_and_bob": (alice_and_bob, ["view_programs", "alice_and_bob"], 0),
    "stopped_at_the_step_limit": (stopped_at_the_step_limit, ["log_scenarios", "forever"], 1),
}

# The variables a case runs under.
CASE_ENVIRONMENTS = {"alice_and_bob": {"VELKTHREAD_SCHEDULE": "preempt:0,0,1,0,1"},
                     "stopped_at_the_step_limit": {"VELKTHREAD_STEP_LIMIT": "3"}}


# The demos, as their transcripts in tests/golden name them.
DEMO_RUNS = (("yield_loop", ["2"], "yield_loop_2.out"), ("counter", ["3", "2"], "counter_3_2.out"),
             ("two_counters", ["3", "2"], "two_counters_3_2.out"), ("lock_handoff", [], "lock_handoff.out"),
             ("deadlock", [], "deadlock.out"), ("cond_order", [], "cond_order.out"),
             ("cond_wake", [], "cond_wake.out"), ("ping_pong", [], "ping_pong.out"),
             ("line_printer", [], "line_printer.out"))


def choices_made(log):
    """The choices a log records, in order: (ready, position) of each pick
    among more than one ready context and of each switch point."""
    return [(r["args"]["ready"], r["args"]["position"]) for r in log.instants()
            if r["name"] == "switch point" or (r["name"] == "pick" and r["args"]["ready"] > 1)]


def command_of(words):
    folder = BIN if words[0] in DEMOS or words[0] in (demo for demo, _, _ in DEMO_RUNS) else SCENARIOS
    return [os.path.join(folder, words[0])] + words[1:]


# ---- The format's rules ------------------------------------------------------------


def format_problems(log, wrapped=False):
    """What breaks the format's rules in a log: [] when none. A log cut off
    by a kill may end inside a turn; the first records of a wrapped one may
    close a slice or end a flow whose start was overwritten."""
    problems = vocabulary_problems(log)
    records = log.opening + log.records
    for r in records:
        for key in ("name", "ph", "ts", "pid", "tid"):
            if key not in r:
                problems.append(f"a record without {key}: {r}")
    named = {r["tid"] for r in records if r["ph"] == "M" and r["name"] == "thread_name"}
    events = {(r["ts"], r["tid"], r["name"]) for r in log.records if r["ph"] == "i"}
    open_slices, starts, ends, last_ts, seen_begin = {}, {}, {}, -1, set()
    for r in log.records:
        phase, tid = r["ph"], r["tid"]
        if phase != "M":
            if tid not in named and not wrapped:
                problems.append(f"track {tid} is not named")
        if phase not in ("M", "s"):  # an arrow's start is written with its end
            if r["ts"] < last_ts:
                problems.append(f"time goes back at {r}")
            last_ts = r["ts"]
        if phase == "B":
            if tid in open_slices:
                problems.append(f"track {tid} begins a slice inside another")
            if any(t != tid for t in open_slices):
                problems.append(f"two contexts run at once at {r}")
            open_slices[tid] = r["ts"]
            seen_begin.add(tid)
        elif phase == "E":
            if open_slices.pop(tid, None) is None and not (wrapped and tid not in seen_begin):
                problems.append(f"track {tid} ends a slice it did not begin")
        elif phase == "i" and r.get("s") != "t":
            problems.append(f"an instant without thread scope: {r}")
        elif phase == "s":
            starts[r["id"]] = r
            # Its event may be gone (the count of those may lag one behind
            # in the log of a process killed as it dropped one).
            overwritten = r["ts"] <= log.dropped + 1
            later = last_ts >= 0 and r["ts"] > last_ts
            if later or not (overwritten or (r["ts"], r["tid"], r["name"]) in events):
                problems.append(f"flow {r['id']} does not start at its event: {r}")
        elif phase == "f":
            ends[r["id"]] = r
            turn_unknown = wrapped and tid not in seen_begin  # its turn's start may be gone
            if r.get("bp") != "e" or (open_slices.get(tid) != r["ts"] and not turn_unknown):
                problems.append(f"flow {r['id']} does not end at the start of a turn of its track: {r}")
    if log.complete and open_slices:
        problems.append(f"slices left open: {open_slices}")
    if len(open_slices) > 1:
        problems.append(f"more than one slice open: {open_slices}")
    for flow, end in ends.items():
        start = starts.get(flow)
        if start is None:
            if not wrapped:
                problems.append(f"flow {flow} ends without a start")
        elif (start["name"], start.get("cat")) != (end["name"], end.get("cat")) or start["ts"] >= end["ts"]:
            problems.append(f"flow {flow} ends differently from its start")
    return problems


def vocabulary_problems(log):
    """Every event of the log is one its vocabulary lists, with exactly the
    arguments listed for it (a flag only when true) and those any event may
    carry, each of its type."""
    vocabulary = log.vocabulary
    events, common = vocabulary["events"], vocabulary["events"].get("*", {})
    problems = []
    if vocabulary.get("format") != 3:
        problems.append(f"format {vocabulary.get('format')!r}")
    for r in log.instants():
        kinds = events.get(r["name"])
        if kinds is None or r["name"] == "*":
            problems.append(f"an event the vocabulary does not list: {r}")
            continue
        args = r.get("args", {})
        for key, value in args.items():
            kind = kinds.get(key, common.get(key))
            if kind is None:
                problems.append(f"an argument the vocabulary does not list for {r['name']!r}: {key}")
            elif not of_type(kind, value):
                problems.append(f"{r['name']!r}: {key} is not a {kind}: {value!r}")
        missing = [key for key, kind in kinds.items() if kind != "flag" and key not in args]
        if missing:
            problems.append(f"{r['name']!r} without {missing}: {r}")
    return problems


def of_type(kind, value):
    if kind in ("context", "integer"):
        return isinstance(value, int) and not isinstance(value, bool) and (kind == "integer" or value >= 0)
    if kind == "flag":
        return value is True
    if kind in ("lock", "cond", "code", "address"):
        return isinstance(value, str) and re.fullmatch(r"([^+]+\+)?0x[0-9a-f]+", value) is not None
    if kind == "text":
        return isinstance(value, str)
    return False


def golden(name):
    with open(os.path.join(arguments.source, "tests", "golden", name), "rb") as transcript:
        return transcript.read()


def yield_loop_transcript(threads):
    """yield_loop's output, from its rules: each thread prints five lines,
    yields, prints five more and ends."""
    lines = ["THREAD_INIT", "CONTEXT_ALLOC"] + ["THREAD_CREATE", "CONTEXT_ALLOC"] * threads + ["THREAD_WAITALL"]
    lines += ["THREAD_WASH"] if threads else []
    for i in range(threads):
        lines += [f"Thread Id:{i} Counter:{c}" for c in range(5)] + ["THREAD_YIELD"]
        lines += ["back in wash"] if threads > 1 else []  # alone, the yield keeps the processor
    for i in range(threads):
        lines += [f"Thread Id:{i} Counter:{c}" for c in range(5, 10)] + ["back in wash", "killing peasent"]
    return ("\n".join(lines) + "\n").encode()


def wait_until(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting: {what}")
        time.sleep(0.01)


def held_by_another(path):
    """Whether another process holds the log's lock (the lock itself is not
    taken: a test must never stand in the writer's way)."""
    try:
        with open(path, "rb") as log:
            try:
                fcntl.flock(log, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(log, fcntl.LOCK_UN)
            return False
    except FileNotFoundError:
        return False


def in_use_message(path):
    return f"velkthread: event log {path}: in use by another program; this run keeps no log\n".encode()


class EventLogs(unittest.TestCase):
    maxDiff = None

    def check(self, case):
        make, words, status = CASES[case]
        command = command_of(words)
        environment = CASE_ENVIRONMENTS.get(case, {})
        result, data = run_with_log(command, environment)
        self.assertEqual(result.returncode, status)
        log = Log(data)
        self.assertEqual(format_problems(log), [])
        expected = expected_for(command[0], log, environment.get("VELKTHREAD_SCHEDULE", ""))
        self.assertEqual(expected.vocabulary_problems, [])
        make(expected)
        self.assertEqual(data.decode(), expected.text().decode())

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

    def test_alice_and_bob(self):
        self.check("alice_and_bob")

    def test_stopped_at_the_step_limit(self):
        self.check("stopped_at_the_step_limit")

    def test_demos_without_a_schedule(self):
        """Without VELKTHREAD_SCHEDULE every demo prints its transcript,
        and its log says so and records no choice; under preempt: (no
        position: first-in first-out order, nothing set aside) it prints
        the same, ends the same, and its log records the same events, the
        choices besides, each at position 0."""
        choices = ("pick", "switch point")
        new_kinds = choices + ("set aside", "step limit")
        for demo, args, transcript in DEMO_RUNS:
            command = command_of([demo] + args)
            with self.subTest(demo=demo):
                plain, data = run_with_log(command)
                log = Log(data)
                self.assertEqual((plain.stdout, without_asan_notice(plain.stderr)), (golden(transcript), b""))
                self.assertEqual(log.vocabulary["schedule"], "")
                events = [(r["name"], r["tid"], r["args"]) for r in log.instants()]
                self.assertEqual([e for e in events if e[0] in new_kinds], [])
                fifo, fifo_data = run_with_log(command, {"VELKTHREAD_SCHEDULE": "preempt:"})
                self.assertEqual((fifo.stdout, without_asan_notice(fifo.stderr), fifo.returncode),
                                 (plain.stdout, b"", plain.returncode))
                fifo_events = [(r["name"], r["tid"], r["args"]) for r in Log(fifo_data).instants()]
                self.assertEqual([e for e in fifo_events if e[0] not in choices], events)
                self.assertEqual({e[2]["position"] for e in fifo_events if e[0] in choices} - {0}, set())

    def test_random_runs_replayed(self):
        """A run under preempt-random: or pct: makes its choices by drawing
        them; its log records each, and the list of their positions, given
        as preempt:, makes the same run: the same output, the same end, the
        same choices."""
        for demo in ("deadlock", "cond_wake", "lock_handoff", "ping_pong"):
            for schedule in ("preempt-random:1", "preempt-random:2", "preempt-random:3", "pct:1,2,20", "pct:2,3,20"):
                with self.subTest(demo=demo, schedule=schedule):
                    drawn, data = run_with_log(command_of([demo]), {"VELKTHREAD_SCHEDULE": schedule})
                    made = choices_made(Log(data))
                    replay = "preempt:" + ",".join(str(position) for _, position in made)
                    again, again_data = run_with_log(command_of([demo]), {"VELKTHREAD_SCHEDULE": replay})
                    self.assertEqual((again.stdout, without_asan_notice(again.stderr), again.returncode),
                                     (drawn.stdout, without_asan_notice(drawn.stderr), drawn.returncode))
                    self.assertEqual(choices_made(Log(again_data)), made)

    def test_vocabulary(self):
        """The opening record states the whole vocabulary, each event's
        arguments of the types the format names, the change of state each
        event makes as the rules have it, and the modules loaded at start
        are all declared before any event, the program first."""
        _, data = run_with_log(command_of(["deadlock"]))
        log = Log(data)
        vocabulary = log.vocabulary
        self.assertEqual(log.opening[0]["name"], "velkthread")
        self.assertEqual(len(set(vocabulary["states"])), len(vocabulary["states"]))
        types = {"context", "lock", "cond", "code", "address", "integer", "flag", "text"}
        for name, kinds in vocabulary["events"].items():
            self.assertTrue(set(kinds.values()) <= types, name)
        self.assertEqual(vocabulary["events"]["*"], {"trace": "text", "unflushed": "integer"})
        # The caller leaves the processor in the state its call says; the
        # scheduler makes the context it switches to run; thread_create, a
        # hand-off and a signal put a context on the ready queue.
        self.assertEqual(vocabulary["changes"], {
            "init": {"to": "running"}, "create": {"of": "context", "to": "ready"}, "yield": {"to": "ready"},
            "set aside": {"to": "ready"}, "block": {"to": "blocked"}, "sleep": {"to": "sleeping"},
            "waitall": {"to": "waiting_all"}, "return": {"to": "finished"},
            "run": {"of": "context", "to": "running"}, "hand-off": {"of": "to", "to": "ready"},
            "signal": {"of": "wakes", "to": "ready"}})
        modules = [r["args"] for r in log.opening if r["name"] == "velkthread_module"]
        self.assertEqual(modules[0], {"module": "deadlock", "path": os.path.join(BIN, "deadlock")})
        for module in modules:
            self.assertTrue(os.path.isabs(module["path"]) and os.path.isfile(module["path"]), module)
            self.assertEqual(module["module"], os.path.basename(module["path"]))
        self.assertIn(vocabulary["library"], [m["path"] for m in modules])
        self.assertEqual([r["name"] for r in log.opening[len(modules) + 1:]],
                         ["velkthread_ring", "process_name"] + ["thread_name", "thread_sort_index"] * 2)

    def test_output_unchanged(self):
        """With the log and without it, the same output and status."""
        for case, (_, words, _) in CASES.items():
            environment = CASE_ENVIRONMENTS.get(case, {})
            plain = subprocess.run(command_of(words), capture_output=True, check=False,
                                   env=dict(os.environ, **environment))
            logged, _ = run_with_log(command_of(words), environment)
            self.assertEqual((logged.stdout, without_asan_notice(logged.stderr), logged.returncode),
                             (plain.stdout, without_asan_notice(plain.stderr), plain.returncode), case)

    def test_killed_run(self):
        """A run killed in the middle keeps every event up to the kill: the
        log lacks its closing bracket and ends inside a turn, but keeps the
        format's other rules."""
        result, data = run_with_log([os.path.join(SCENARIOS, "thread_scenarios"), "killed_in_thread"])
        self.assertEqual(result.returncode, -9)
        log = Log(data, complete=False)
        self.assertEqual(format_problems(log), [])
        self.assertEqual(log.instants()[-1]["name"], "hand-off")

    def test_bad_file(self):
        """A FILE that cannot be used ends the program at thread_libinit,
        before it prints anything, and is left as it was."""
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "link")
            os.symlink(os.path.join(folder, "target"), link)
            hard = os.path.join(folder, "hard")
            with open(os.path.join(folder, "first"), "w", encoding="utf-8"):
                pass
            os.link(os.path.join(folder, "first"), hard)
            output = os.path.join(folder, "output")
            # A name with a terminal's controls (ESC ] 0 ; TEXT BEL sets its
            # title) and a byte that is not UTF-8, shown escaped.
            hostile = os.path.join(folder, "title\x1b]0;owned\x07\xff").encode("utf-8", "surrogateescape")
            os.mkdir(hostile)
            for path, reason, stdout in ((os.path.join(folder, "no", "such"), "No such file or directory", None),
                                         (hostile, "Is a directory", None),
                                         (link, "Too many levels of symbolic links", None),
                                         (folder, "Is a directory", None),
                                         ("/dev/null", "not a plain file", None),
                                         (hard, "has other names (hard links); not overwritten", None),
                                         (output, "is the program's standard output; not overwritten", output)):
                with open(stdout or os.devnull, "wb") as out:
                    result = subprocess.run([os.path.join(BIN, "deadlock")], stdout=out, stderr=subprocess.PIPE,
                                            check=False, env=dict(os.environ, VELKTHREAD_EVENTS=path))
                shown = os.fsdecode(path).replace("\x1b", "\\x1b").replace("\x07", "\\x07").replace(
                    "\udcff", "\\xff")
                self.assertEqual((result.stderr.decode(), result.returncode),
                                 (f"velkthread: event log {shown}: {reason}\n", 1), path)
                if stdout:
                    with open(stdout, "rb") as written:
                        self.assertEqual(written.read(), b"", "the program printed nothing")
            self.assertFalse(os.path.exists(os.path.join(folder, "target")))

    # ---- One writer ----------------------------------------------------------------

    def test_second_writer(self):
        """A program that finds its log in use by another says so once and
        runs without one; the first program's log is left as it writes it."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            env = dict(os.environ, VELKTHREAD_EVENTS=path)
            first = subprocess.Popen([LOG_SCENARIOS, "forever"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
            try:
                wait_until(lambda: held_by_another(path) and ring_fields(path)[0] > 0,
                           "the first program's lock on its log, and its opening records")
                second = subprocess.run([os.path.join(BIN, "deadlock")], capture_output=True, check=False, env=env)
                self.assertEqual((second.stdout, without_asan_notice(second.stderr), second.returncode),
                                 (golden("deadlock.out"), in_use_message(path), 0))
            finally:
                first.kill()
                _, first_err = first.communicate()
            self.assertEqual(first.returncode, -signal.SIGKILL)
            self.assertEqual(without_asan_notice(first_err), b"")
            with open(path, "rb") as written:
                log = Log(written.read(), complete=False)
            self.assertEqual(log.vocabulary["program"], LOG_SCENARIOS)
            self.assertEqual(format_problems(log, wrapped=log.dropped > 0), [])

    def test_program_run_by_system(self):
        """A program that runs another through system(): the library took
        its variables out of the environment once it read them, so the other
        keeps no log, nor finds this one in use, and runs as it would alone
        (under no schedule and no step limit either, though the first has
        both); the log is the first program's, whole."""
        yield_loop = os.path.join(BIN, "yield_loop")
        shown = "^VELKTHREAD_(SCHEDULE|STEP_LIMIT|EVENTS|EVENTS_LIMIT|OTHER)="
        script = f'env | grep -E "{shown}" | sort; exec "$0" 2'
        # replay:0,1 and 2 steps change nothing here, but yield_loop 2's run.
        result, data = run_with_log([LOG_SCENARIOS, "runs_another", "/bin/sh", "-c", script, yield_loop],
                                    {"VELKTHREAD_SCHEDULE": "replay:0,1", "VELKTHREAD_STEP_LIMIT": "2",
                                     "VELKTHREAD_EVENTS_LIMIT": "1M", "VELKTHREAD_OTHER": "kept"})
        expected_out = (b"THREAD_INIT\nCONTEXT_ALLOC\nTHREAD_CREATE\nCONTEXT_ALLOC\nTHREAD_WAITALL\nTHREAD_WASH\n"
                        b"the thread runs the program\nVELKTHREAD_OTHER=kept\n" + yield_loop_transcript(2) +
                        b"system returned 0\nback in wash\nkilling peasent\nwaitall returned 0\n")
        self.assertEqual((result.stdout, without_asan_notice(result.stderr), result.returncode),
                         (expected_out, b"", 0))
        log = Log(data)
        self.assertEqual(format_problems(log), [])
        self.assertEqual(log.vocabulary["program"], LOG_SCENARIOS)
        self.assertEqual([r["name"] for r in log.instants()],
                         ["init", "create", "waitall", "pick", "run", "return", "free", "run", "waitall returns",
                          "exit"])

    # ---- A truncation under the program ----------------------------------------------

    def test_truncated_under_the_program(self):
        """A log emptied while the program writes it (as `: > log` would)
        ends the program with a message naming the log, status 1, never a
        SIGBUS; what it printed before is what it would have printed."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            with open(os.path.join(folder, "out"), "w+b") as output:
                program = subprocess.Popen([os.path.join(BIN, "yield_loop"), "200000"], stdout=output,
                                           stderr=subprocess.PIPE, env=dict(os.environ, VELKTHREAD_EVENTS=path))
                wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 4 << 20, "the log to grow")
                with open(path, "r+b") as log:
                    log.truncate(0)
                _, err = program.communicate(timeout=300)
                output.seek(0)
                out = output.read()
        self.assertEqual((without_asan_notice(err), program.returncode),
                         (f"velkthread: event log {path}: truncated by another program while in use\n".encode(), 1))
        self.assertTrue(yield_loop_transcript(200000).startswith(out), "the output is the run's, cut short")

    def test_truncated_as_it_grows(self):
        """A log emptied under the program just before its file grows, which
        the step would grow again over the hole, still ends the program with
        the message, status 1: at its second step, and at a later one."""
        for call in (2, 5):
            with self.subTest(call=call), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                result = subprocess.run([LOG_SCENARIOS, "truncated_growing", str(call)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, check=False, env=dict(os.environ, VELKTHREAD_EVENTS=path))
                self.assertEqual((without_asan_notice(result.stderr).decode(), result.returncode),
                                 (f"velkthread: event log {path}: truncated by another program while in use\n", 1))

    # ---- The bound -------------------------------------------------------------------

    def test_bound_of_a_program_that_never_ends(self):
        """A program that never ends stops its log at the bound, and keeps
        its opening records and its newest events in order, whenever it is
        killed: the events overwritten are the oldest, as many as `dropped`
        says, and the newest are those of its loop."""
        for dropped in (1, 5000, 20000, 40000):  # killed on its first lap and later ones
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                env = dict(os.environ, VELKTHREAD_EVENTS=path, VELKTHREAD_EVENTS_LIMIT="1M")
                program = subprocess.Popen([LOG_SCENARIOS, "forever"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, env=env)
                try:
                    wait_until(lambda: ring_fields(path)[2] >= dropped, f"{dropped} events dropped")
                finally:
                    program.kill()
                    _, err = program.communicate()
                self.assertEqual((without_asan_notice(err), program.returncode), (b"", -signal.SIGKILL))
                self.assertEqual(os.path.getsize(path), SMALLEST_LIMIT)
                with open(path, "rb") as written:
                    log = Log(written.read(), complete=False)
            self.check_wrapped(log, SMALLEST_LIMIT, killed=True)
            self.assertGreaterEqual(log.dropped, dropped - 1)
            self.assertEqual({r["name"] for r in log.instants()[-100:]}, {"yield", "run"})

    def check_wrapped(self, log, limit, killed=False):
        """A wrapped log: its opening records whole, then the newest events
        in order, the oldest of them the one after the last dropped. A
        process killed between the two stores that drop a record (the ring's
        oldest, then its count of dropped events) leaves the count one
        behind, as the log's format allows."""
        self.assertEqual(log.vocabulary["limit"], limit)
        self.assertGreater(log.dropped, 0)
        self.assertEqual(format_problems(log, wrapped=True), [])
        steps = [r["ts"] for r in log.instants()]
        first = steps[0] if steps else log.dropped + 1
        self.assertIn(first - log.dropped, (1, 2) if killed else (1,))
        self.assertEqual(steps, list(range(first, first + len(steps))))
        self.assertGreater(len(steps), 1000)

    def test_small_bound_of_a_program_that_ends(self):
        """A bound set by the variable: the program's log wraps, stays valid
        JSON and ends with its last events and the closing bracket."""
        result, data = run_with_log(command_of(["yield_loop", "20000"]), {"VELKTHREAD_EVENTS_LIMIT": "1M"})
        self.assertEqual(result.returncode, 0)
        self.assertLessEqual(len(data), SMALLEST_LIMIT)
        log = Log(data)
        self.check_wrapped(log, SMALLEST_LIMIT)
        json.loads(data)
        self.assertEqual([r["name"] for r in log.instants()[-3:]], ["run", "waitall returns", "exit"])

    def test_default_bound_keeps_a_long_run_whole(self):
        """yield_loop 100000's log fits within the default bound whole."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            result = subprocess.run(command_of(["yield_loop", "100000"]), stdout=subprocess.DEVNULL, check=False,
                                    env=dict(os.environ, VELKTHREAD_EVENTS=path))
            self.assertEqual(result.returncode, 0)
            start, oldest, dropped = ring_fields(path)
            with open(path, "rb") as log:
                head = log.read(start + 4096)
                first = head[start:]
                log.seek(-3, os.SEEK_END)
                closing = log.read()
        vocabulary = json.loads(head.split(b"\n")[1].rstrip(b","))["args"]
        self.assertEqual((vocabulary["limit"], oldest, dropped, closing), (DEFAULT_LIMIT, start, 0, b"\n]\n"))
        self.assertTrue(first.startswith(b',\n{"name":"running","ph":"B","ts":0,"pid":1,"tid":1},\n'
                                         b'{"name":"init","ph":"i","ts":1,'), first[:200])

    def test_largest_bound(self):
        """The most a bound may be, 1 TiB, however it is written, is taken:
        the program runs as without a log, and the log states the bound."""
        plain = subprocess.run([os.path.join(BIN, "deadlock")], capture_output=True, check=False)
        for value in ("1024G", "1048576M", "1073741824K", "1099511627776"):
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                result = subprocess.run([os.path.join(BIN, "deadlock")], capture_output=True, check=False,
                                        env=dict(os.environ, VELKTHREAD_EVENTS=path, VELKTHREAD_EVENTS_LIMIT=value))
                with open(path, "rb") as log:
                    vocabulary = json.loads(log.read(1 << 16).split(b"\n")[1].rstrip(b","))["args"]
            self.assertEqual((result.stdout, without_asan_notice(result.stderr), result.returncode,
                              vocabulary["limit"]),
                             (plain.stdout, without_asan_notice(plain.stderr), plain.returncode, 1 << 40), value)

    def test_bad_bound(self):
        """A bound that is not a size, or is smaller than the least or
        larger than the most (1 TiB), ends the program before it prints
        anything and before the log is touched."""
        for value, reason in (("abc", "not a size (bytes, or a number followed by K, M or G)"),
                              ("12X", "not a size (bytes, or a number followed by K, M or G)"),
                              ("-5M", "not a size (bytes, or a number followed by K, M or G)"),
                              ("1M ", "not a size (bytes, or a number followed by K, M or G)"),
                              ("G", "not a size (bytes, or a number followed by K, M or G)"),
                              ("1048575", "too small (the least is 1M)"),
                              ("1023K", "too small (the least is 1M)"),
                              ("1025G", "too large (the most is 1024G)"),
                              ("1073741825K", "too large (the most is 1024G)"),
                              ("1099511627777", "too large (the most is 1024G)"),
                              ("99999999999999999999999", "too large (the most is 1024G)"),
                              ("99999999999999999999999X", "not a size (bytes, or a number followed by K, M or G)"),
                              ("1M\x1b[2J\n", "not a size (bytes, or a number followed by K, M or G)")):
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                result = subprocess.run([os.path.join(BIN, "deadlock")], capture_output=True, check=False,
                                        env=dict(os.environ, VELKTHREAD_EVENTS=path, VELKTHREAD_EVENTS_LIMIT=value))
                shown = value.replace("\x1b", "\\x1b").replace("\n", "\\n")  # a control escaped
                self.assertEqual((result.stdout, result.stderr.decode(), result.returncode),
                                 (b"", f"velkthread: VELKTHREAD_EVENTS_LIMIT={shown}: {reason}\n", 1), value)
                self.assertFalse(os.path.exists(path), value)

    # ---- The file's growth ---------------------------------------------------------

    def test_short_run_writes_a_short_file(self):
        """A short run's file is the first step of its growth: killed before
        it ends, so that nothing trims it, it holds the log as far as the
        kill, then blank space to the end of that step."""
        result, data = run_with_log([LOG_SCENARIOS, "killed_after", "10"])
        expected = expected_for(LOG_SCENARIOS, Log(data, complete=False))
        turns(expected, 11, killed_after=10)
        text = expected.text(closed=False)
        self.assertLess(len(text), FIRST_STEP)
        self.assertEqual((result.stdout, without_asan_notice(result.stderr), result.returncode),
                         (printed(expected.records), b"", -signal.SIGKILL))
        self.assertEqual(data, text + b" " * (FIRST_STEP - len(text)))

    def test_growth(self):
        """Runs whose logs grow past the first step, past several, up to a
        bound that cuts the last step short, and into the ring: each file is
        the log the rules give (a wrapped one, its newest records), and the
        tools' own reader reads every record of it."""
        for turn_count, bound, least, most in ((25, "", FIRST_STEP, 2 * FIRST_STEP),
                                               (1000, "", 512 << 10, 1 << 20),
                                               (1260, "1100K", 1 << 20, 1100 << 10),
                                               (5000, "1M", 1 << 20, None)):
            with self.subTest(turns=turn_count, bound=bound), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                extra = {"VELKTHREAD_EVENTS_LIMIT": bound} if bound else {}
                result = subprocess.run([LOG_SCENARIOS, "turns", str(turn_count)], capture_output=True,
                                        check=False, env=dict(os.environ, VELKTHREAD_EVENTS=path, **extra))
                with open(path, "rb") as written:
                    data = written.read()
                with tools_log.Log(path) as log:
                    read = [r.raw for r in log.records()]
                    complete = log.closed and not log.cut
                expected = expected_for(LOG_SCENARIOS, Log(data))
                turns(expected, turn_count)
                text = expected.text()
                self.assertTrue(least < len(text) and (most is None or len(text) < most), len(text))
                self.assertEqual((result.stdout, without_asan_notice(result.stderr), result.returncode),
                                 (printed(expected.records) + b"waitall returned 0\n", b"", 0))
                self.assertTrue(complete)
                if most is not None:
                    self.assertEqual(data, text)
                    self.assertEqual(read, [r.encode() for r in expected.records])
                else:
                    self.check_wrapped(Log(data), SMALLEST_LIMIT)
                    self.assertLessEqual(len(data), SMALLEST_LIMIT)
                    self.assertEqual(read, [r.encode() for r in expected.records[-len(read):]])

    def check_cut_short(self, result, path, held, size):
        """A run whose log stopped at `held` bytes, in a file of `size`: the
        file holds the records that fit in `held`, whole, then blank space,
        and the tools' reader reads each of them; the run printed what the
        events up to the first record that did not fit printed."""
        with open(path, "rb") as written:
            data = written.read()
        with tools_log.Log(path) as log:
            read = [r.raw for r in log.records()]
        expected = expected_for(LOG_SCENARIOS, Log(data, complete=False))
        turns(expected, size // 500)
        count, text = expected.within(held)
        self.assertEqual(result.stdout, printed(expected.records[:count + 1]))
        self.assertEqual(data, text + b" " * (size - len(text)))
        self.assertEqual(read, [r.encode() for r in expected.records[:count]])

    def test_killed_while_growing(self):
        """A run killed as its file grows, once a step is written and in the
        middle of one, leaves the log as far as it went and blank space
        after it: the file never grows by anything but blanks. The calls
        that grow it: the first step, 16 KiB, at the start; then 16, 32, 64,
        128 and 256 KiB; 512 KiB in two; then the step the bound cuts
        short."""
        for scenario, call, bound, held, size in (("killed_growing", 2, "", FIRST_STEP, 2 * FIRST_STEP),
                                                   ("killed_inside_growing", 3, "", 2 * FIRST_STEP, 3 * FIRST_STEP),
                                                   ("killed_growing", 9, "1100K", 1 << 20, 1100 << 10)):
            with self.subTest(scenario=scenario, call=call), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "events.json")
                extra = {"VELKTHREAD_EVENTS_LIMIT": bound} if bound else {}
                result = subprocess.run([LOG_SCENARIOS, scenario, str(call)], capture_output=True, check=False,
                                        env=dict(os.environ, VELKTHREAD_EVENTS=path, **extra))
                self.assertEqual((without_asan_notice(result.stderr), result.returncode), (b"", -signal.SIGKILL))
                self.check_cut_short(result, path, held, size)

    def test_file_size_limit(self):
        """A file that the limit on a file's size (ulimit -f) keeps from
        growing ends the run with a message naming the log and the limit,
        status 1; the file grows to the limit, and holds the log as far as
        it fits."""
        limit = 100000
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.json")
            result = subprocess.run([LOG_SCENARIOS, "turns", "1000000"], capture_output=True, check=False,
                                    env=dict(os.environ, VELKTHREAD_EVENTS=path),
                                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
            self.assertEqual((without_asan_notice(result.stderr).decode(), result.returncode),
                             (f"velkthread: event log {path}: cannot grow: the limit on a file's size "
                              f"(ulimit -f) is {limit} bytes\n", 1))
            self.check_cut_short(result, path, limit, limit)

    def test_full_disk(self):
        """A file system with no room for the next step (a tmpfs of 64 KiB,
        mounted for the test in a mount namespace of its own) ends the run
        with a message naming the log and the reason, status 1; the file
        holds the log as far as it fits."""
        with tempfile.TemporaryDirectory() as folder:
            reason = mounted_small_tmpfs(folder, 64 << 10)
            if reason:
                self.skipTest(f"no tmpfs of 64 KiB could be mounted: {reason}")
            try:
                path = os.path.join(folder, "events.json")
                result = subprocess.run([LOG_SCENARIOS, "turns", "1000000"], capture_output=True, check=False,
                                        env=dict(os.environ, VELKTHREAD_EVENTS=path))
                self.assertEqual((without_asan_notice(result.stderr).decode(), result.returncode),
                                 (f"velkthread: event log {path}: cannot grow: No space left on device\n", 1))
                self.check_cut_short(result, path, 64 << 10, 64 << 10)
            finally:
                unmount(folder)


def mounted_small_tmpfs(folder, size):
    """Mounts a tmpfs of `size` bytes on folder, in a mount namespace that
    this process (one test) takes for itself, so that nothing outside it
    sees the mount: "" once done, else why not."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 0x40000
    if libc.unshare(clone_newns) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    if libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
        return f"mount: {os.strerror(ctypes.get_errno())}"
    if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, f"size={size}".encode()) != 0:
        return f"mount: {os.strerror(ctypes.get_errno())}"
    return ""


def unmount(folder):
    ctypes.CDLL(None, use_errno=True).umount2(folder.encode(), 0)


def ring_fields(path):
    """(start, oldest, dropped) of a log being written, (0, 0, 0) before its
    ring record is there."""
    try:
        with open(path, "rb") as log:
            head = log.read(1 << 16)
    except FileNotFoundError:
        return 0, 0, 0
    match = re.search(rb'"start": *(\d+),"oldest": *(\d+),"dropped": *(\d+)\}', head)
    return tuple(int(n) for n in match.groups()) if match else (0, 0, 0)


if __name__ == "__main__":
    run_tests()
