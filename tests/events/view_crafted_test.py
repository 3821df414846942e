"""velkthread-view on logs made by hand: a table of malformed ones, each
refused with the one line that names what is wrong (status 2, never a
traceback), and a few unusual ones it reads (a cut newest record, huge
timestamps, a wrapped ring, escape sequences, a vocabulary with event kinds
it cannot explain and no record of them). The vocabulary is the library's
own, from a log of this build, so that an event or state the library
renames fails here too, naming it.

Usage: view_crafted_test.py --bin DIR --scenarios DIR [unittest arguments]
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from crafted import Crafted, dumped, instant, library_vocabulary
from support import arguments, run_tests

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
VOCABULARY = library_vocabulary([os.path.join(BIN, "yield_loop"), "0"])
MAIN, SCHEDULER, T = 1, 0, 2
LOCK = "0x4060"


def a_run():
    """A short run, as the library logs it: a thread takes and releases a
    lock and returns; thread_waitall returns 0."""
    log = Crafted(json.loads(json.dumps(VOCABULARY)))
    log.turn("B", MAIN)
    log.event("init", MAIN, trace="THREAD_INIT\nCONTEXT_ALLOC\n")
    log.event("lock init", MAIN, lock=LOCK)
    log.event("create", MAIN, context=T, entry="0x1290", arg="0x0", trace="THREAD_CREATE\nCONTEXT_ALLOC\n")
    log.event("waitall", MAIN, trace="THREAD_WAITALL\n").turn("E", MAIN).turn("B", SCHEDULER)
    log.event("run", SCHEDULER, context=T, trace="THREAD_WASH\n").turn("E", SCHEDULER).turn("B", T)
    log.event("take", T, lock=LOCK, trace="THREAD_LOCK: lock aquired\n")
    log.event("release", T, lock=LOCK, trace="THREAD_UNLOCK: lock freed\nend of unlock\n")
    log.event("return", T).turn("E", T).turn("B", SCHEDULER)
    log.event("free", SCHEDULER, context=T, locks_held=0, trace="back in wash\nkilling peasent\n")
    log.event("run", SCHEDULER, context=MAIN, nothing_ready=True).turn("E", SCHEDULER).turn("B", MAIN)
    log.event("waitall returns", MAIN, result=0)
    log.event("exit", MAIN)
    return log


def its_output(log):
    return "".join(r["args"].get("trace", "") for r in log.records if isinstance(r, dict) and r["ph"] == "i").encode()


def view(*words, cwd=None):
    result = subprocess.run([sys.executable, VIEW, *words], capture_output=True, check=False, cwd=cwd)
    return result.returncode, result.stdout, result.stderr.decode("utf-8", errors="replace")


def vocabulary_changed(change):
    """The run with its vocabulary changed; make.log is then the Crafted
    log, whose offsets a case's expected line may read."""
    def make():
        log = make.log = a_run()
        change(log.vocabulary)
        return log.layout()
    return make


def record_changed(index, change):
    """The run with its index-th record (of the ring) changed in place, or
    replaced by what change returns (a record, or bytes)."""
    def make():
        log = a_run()
        replaced = change(log.records[index])
        if isinstance(replaced, (bytes, dict)):
            log.records[index] = replaced
        return log.layout()
    return make


def opening_changed(change):
    """The run with its opening records' text changed."""
    def make():
        data = a_run().layout()
        return change(data)
    return make


def waitall(state):
    """A state's name in a library that calls waiting_all waitall."""
    return "waitall" if state == "waiting_all" else state


def renamed(table, old, new):
    table[new] = table.pop(old)


def kind_renamed(old, new):
    """The run as a library that calls the event `old` `new` logs it: in its
    vocabulary, its changes and its records."""
    def make():
        log = make.log = a_run()
        renamed(log.vocabulary["events"], old, new)
        if old in log.vocabulary["changes"]:
            renamed(log.vocabulary["changes"], old, new)
        for record in log.records:
            if isinstance(record, dict) and record["name"] == old:
                record["name"] = new
        return log.layout()
    return make


def event_added(arguments, index):
    """The run as a library with a new event kind, "probe" of these
    arguments, logs it: the index-th record of the ring becomes one."""
    def make():
        log = make.log = a_run()
        log.vocabulary["events"]["probe"] = arguments
        log.records[index]["name"] = "probe"
        return log.layout()
    return make


# What a refusal of an event kind the tool cannot explain asks for.
UPDATE = "update velkthread-view to the version of the library that wrote the log"


CREATE = 3  # the ring's record of the thread's creation
TAKE = 10  # the ring's records of the take, and of the release after it
RELEASE = 11


class CraftedLogs(unittest.TestCase):
    maxDiff = None

    def refuses(self, name, data, expected, subcommand="svg", output=None):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "crafted.json")
            with open(path, "wb") as log:
                log.write(data)
            extra = []
            if output is not None:
                extra = ["--output", os.path.join(folder, "out")]
                with open(extra[1], "wb") as out:
                    out.write(output)
            status, stdout, stderr = view(subcommand, "--log", path, *extra)
        self.assertEqual((status, stderr), (2, "velkthread-view: " + expected.replace("{log}", path) + "\n"), name)

    def test_malformed(self):
        """Each malformed log ends in one line naming what is wrong."""
        run = a_run()
        ring_at = run.layout().index(b'{"name":"velkthread_ring"')
        take_at = run.offsets[TAKE]
        voc = "{log}: "
        cases = [
            ("empty", lambda: b"", '{log} is not an event log: it does not begin with "["'),
            ("not a log", lambda: b"hello\n", '{log} is not an event log: it does not begin with "["'),
            ("a log of the first format, its first record the process's name",
             opening_changed(lambda d: d.replace(b'"name":"velkthread","ph"', b'"name":"process_name","ph"', 1)),
             "{log}: byte 2: the first record is 'process_name', not the vocabulary 'velkthread': a log of "
             "another format, or not a velkthread log"),
            ("format 4", vocabulary_changed(lambda v: v.update(format=4)),
             voc + "the log has format 4; this velkthread-view reads format 3"),
            ("no format", vocabulary_changed(lambda v: v.pop("format")),
             voc + "the log has no format version; this velkthread-view reads format 3"),
            ("an event renamed in the library, and logged", kind_renamed("take", "took"),
             lambda log: "{log}: byte %d: the event 'took' is one this velkthread-view cannot explain: %s"
             % (log.offsets[TAKE], UPDATE)),
            ("a new event, logged", event_added({"lock": "lock"}, TAKE),
             lambda log: "{log}: byte %d: the event 'probe' is one this velkthread-view cannot explain: %s"
             % (log.offsets[TAKE], UPDATE)),
            ("a new argument of an event logged", vocabulary_changed(lambda v: v["events"]["take"].update(colour="text")),
             lambda log: "{log}: byte %d: the argument 'colour' of the event 'take' is one this velkthread-view "
             "cannot explain: %s" % (log.offsets[TAKE], UPDATE)),
            ("an argument of another type, of an event logged",
             vocabulary_changed(lambda v: v["events"]["take"].update(lock="address")),
             lambda log: "{log}: byte %d: the argument 'lock' of the event 'take' is 'address', where this "
             "velkthread-view reads 'lock': %s" % (log.offsets[TAKE], UPDATE)),
            ("a type of argument nobody knows",
             vocabulary_changed(lambda v: v["events"]["hand-off"].update(to="person")),
             voc + "the argument 'to' of the event 'hand-off' has the type 'person', which this velkthread-view "
             "does not know"),
            ("a state renamed in the library",
             vocabulary_changed(lambda v: v.update(states=[waitall(s) for s in v["states"]],
                                                   changes={kind: dict(change, to=waitall(change["to"]))
                                                            for kind, change in v["changes"].items()})),
             voc + "the library has no state 'waiting_all', which this velkthread-view needs (its states: "
             "unstarted, ready, running, blocked, sleeping, waitall, scheduling, finished)"),
            ("an entry nobody knows", vocabulary_changed(lambda v: v.update(colour=1)),
             voc + "the vocabulary record has an entry 'colour' this velkthread-view does not know"),
            ("no sizes", vocabulary_changed(lambda v: v.pop("sizes")),
             voc + "the vocabulary record has no entry 'sizes'"),
            ("a size in words", vocabulary_changed(lambda v: v["sizes"].update(lock_t="24")),
             voc + "the vocabulary's sizes are not the bytes of lock_t, cond_t, stack, stack_mark"),
            ("no changes", vocabulary_changed(lambda v: v.pop("changes")),
             voc + "the vocabulary record has no entry 'changes'"),
            ("changes in a list", vocabulary_changed(lambda v: v.update(changes=[])),
             voc + "the vocabulary's changes are not a table of event kinds"),
            ("a change of an event the vocabulary has not",
             vocabulary_changed(lambda v: v["changes"].update(teleport={"to": "ready"})),
             voc + "the vocabulary's changes name the event 'teleport', which its events do not have"),
            ("a change without its state", vocabulary_changed(lambda v: v["changes"].update({"yield": {}})),
             voc + "the vocabulary's change of the event 'yield' is not its \"to\" and \"of\""),
            ("a change of a context named by a lock",
             vocabulary_changed(lambda v: v["changes"]["hand-off"].update(of="lock")),
             voc + "the vocabulary's change of the event 'hand-off' names no argument of type context"),
            ("a change to a state the vocabulary has not",
             vocabulary_changed(lambda v: v["changes"]["yield"].update(to="gone")),
             voc + "the vocabulary's change of the event 'yield' leads to no state of the vocabulary's"),
            ("an event the vocabulary does not have", record_changed(TAKE, lambda r: r.update(name="teleport")),
             "{log}: byte %d: the event 'teleport', which the log's vocabulary does not have" % take_at),
            ("an escape sequence for an event's name", record_changed(TAKE, lambda r: r.update(name="\x1b[2J")),
             "{log}: byte %d: the event '\\x1b[2J', which the log's vocabulary does not have" % take_at),
            ("an argument its event does not carry", record_changed(TAKE, lambda r: r["args"].update(colour="red")),
             "{log}: byte %d: the event 'take' has the argument 'colour', which the log's vocabulary does not "
             "give it" % take_at),
            ("an argument of the wrong type", record_changed(TAKE, lambda r: r["args"].update(lock=7)),
             "{log}: byte %d: the argument 'lock' of the event 'take' is not the address of a lock_t" % take_at),
            ("a context that is not a number", record_changed(3, lambda r: r["args"].update(context="two")),
             "{log}: byte %d: the argument 'context' of the event 'create' is not a context number"
             % run.offsets[3]),
            ("an argument left out", record_changed(TAKE, lambda r: r["args"].pop("lock")),
             "{log}: byte %d: the event 'take' has no argument 'lock'" % take_at),
            ("a record cut short before the newest",
             record_changed(TAKE, lambda r: b'{"name":"take","ph":"i","ts":'),
             "{log}: byte %d: not a record (Expecting value): {\"name\":\"take\",\"ph\":\"i\",\"ts\":" % take_at),
            ("a negative context", record_changed(TAKE, lambda r: r.update(tid=-1)),
             "{log}: byte %d: a record without its name, ph, ts, pid and tid: %s..." % (
                 take_at, dumped(instant(6, "take", -1, lock=LOCK, trace="THREAD_LOCK: lock aquired\n"))[:80]
                 .decode())),
            ("arguments nested a hundred thousand deep",
             record_changed(TAKE, lambda r: b'{"name":"take","args":' + b"[" * 100000 + b"]" * 100000 + b"}"),
             "{log}: byte %d: not a record (nested too deeply): {\"name\":\"take\",\"args\":%s..." % (
                 take_at, "[" * 58)),
            ("a number of five thousand digits",
             record_changed(TAKE, lambda r: b'{"name":"take","ts":' + b"9" * 5000 + b"}"),
             "{log}: byte %d: not a record (a number of too many digits): {\"name\":\"take\",\"ts\":%s..." % (
                 take_at, "9" * 60)),
            ("NaN", record_changed(TAKE, lambda r: b'{"name":"take","ts":NaN}'),
             "{log}: byte %d: not a record (NaN is not a JSON number): {\"name\":\"take\",\"ts\":NaN}" % take_at),
            ("a byte that is not UTF-8", record_changed(TAKE, lambda r: b'{"name":"t\xffke"}'),
             "{log}: byte %d: not a record (not UTF-8): {\"name\":\"t\\xffke\"}" % take_at),
            ("a record that is a list", record_changed(TAKE, lambda r: b"[1,2]"),
             "{log}: byte %d: not a record: [1,2]" % take_at),
            ("arguments that are a number", record_changed(TAKE, lambda r: r.update(args=5)),
             "{log}: byte %d: a record whose args are not a table: %s" % (
                 take_at, '{"name":"take","ph":"i","ts":6,"pid":1,"tid":2,"s":"t","args":5}')),
            ("a phase nobody knows", record_changed(TAKE, lambda r: r.update(ph="X")),
             "{log}: byte %d: the record phase 'X', which this velkthread-view does not know" % take_at),
            ("a slice that is not a turn", record_changed(0, lambda r: r.update(name="sleeping")),
             "{log}: byte %d: a slice 'sleeping' where only turns (\"running\") are written" % run.offsets[0]),
            ("a module's record in the ring",
             record_changed(TAKE, lambda r: {"name": "velkthread_module", "ph": "M", "ts": 0, "pid": 1, "tid": 1,
                                             "args": {"module": "m", "path": "/m"}}),
             "{log}: byte %d: the metadata record 'velkthread_module', which this velkthread-view does not know"
             % take_at),
            ("a line of two megabytes", record_changed(TAKE, lambda r: b"x" * (2 << 20)),
             "{log}: byte %d: no line end within 1048576 bytes" % take_at),
            ("a record after the closing bracket", lambda: a_run().layout() + b',\n{"name":"exit"}\n',
             '{log}: byte %d: a record after the closing "]"' % (len(a_run().layout()) + 2)),
            ("no record of the flight recorder",
             opening_changed(lambda d: d.replace(b'"name":"velkthread_ring"', b'"name":"velkthread_rung"')),
             "{log}: byte %d: the record 'velkthread_rung' before the flight recorder's" % ring_at),
            ("a ring that starts beyond its oldest record",
             opening_changed(lambda d: d.replace(b'"start":%16d' % run.start, b'"start":%16d' % 10**12)),
             "{log}: byte %d: the ring's start (1000000000000) and oldest record (%d) are not inside the file of "
             "%d bytes" % (ring_at, run.oldest, len(run.layout()))),
            ("an event among the opening records",
             opening_changed(lambda d: d.replace(b',\n{"name":"velkthread_ring"',
                                                 b',\n{"name":"init","ph":"i","ts":1,"pid":1,"tid":1,"s":"t",'
                                                 b'"args":{}},\n{"name":"velkthread_ring"', 1)),
             "{log}: byte %d: an event before the opening records have ended" % ring_at),
        ]
        for name, make, expected in cases:
            data = make()
            self.refuses(name, data, expected(make.log) if callable(expected) else expected)

    def test_kinds_not_logged(self):
        """A vocabulary with event kinds the tool cannot explain, none of
        which the log holds (a library newer than the tool): every
        subcommand reads the log as it reads one of the library's own."""
        changes = [
            ("a new event", lambda v: v["events"].update(probe={"lock": "lock"})),
            ("an event renamed", lambda v: renamed(v["events"], "lost signal", "signal lost")),
            ("a new argument", lambda v: v["events"]["hand-off"].update(colour="text")),
            ("an argument of another type", lambda v: v["events"]["lost signal"].update(cond="address")),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path, out = os.path.join(folder, "log.json"), os.path.join(folder, "out")
            with open(out, "wb") as output:
                output.write(its_output(a_run()))

            def read_all(data):
                with open(path, "wb") as log:
                    log.write(data)
                return [view(subcommand, "--log", path, *(["--output", out] if subcommand != "svg" else []))
                        for subcommand in ("annotate", "svg", "html")]

            plain = read_all(a_run().layout())
            self.assertEqual([(status, stderr) for status, _, stderr in plain], [(0, "")] * 3)
            for name, change in changes:
                self.assertEqual(read_all(vocabulary_changed(change)()), plain, name)
                self.assertEqual(view("perfetto", "--log", path)[::2], (0, ""), name)

    def test_output_that_is_not_the_logs(self):
        """annotate of an output that the log's pieces are not in."""
        log = a_run()
        output = its_output(log).replace(b"aquired", b"acquired")
        at = output.index(b"THREAD_LOCK")
        self.refuses("the output", log.layout(), "the output does not match the log: the event 'take' printed "
                     "'THREAD_LOCK: lock aquired\\n', which the output does not have from byte %d on" % at,
                     subcommand="annotate", output=output)

    def test_thread_arguments(self):
        """A thread is named by its argument as the programs print it, an
        int in its pointer: in decimal, negative ones too; an argument
        beyond int's range, or not a plain address, as the log writes it."""
        cases = [("0x0", "0"), ("0x1a", "26"), ("0x7fffffff", "2147483647"), ("0xffffffffffffffff", "-1"),
                 ("0xffffffff80000000", "-2147483648"), ("0x80000000", "0x80000000"),
                 ("0x55555555a2b0", "0x55555555a2b0"), ("crafted+0x10", "crafted+0x10")]
        with tempfile.TemporaryDirectory() as folder:
            path, out = os.path.join(folder, "log.json"), os.path.join(folder, "out")
            for arg, shown in cases:
                run = a_run()
                run.records[CREATE]["args"]["arg"] = arg
                with open(path, "wb") as log:
                    log.write(run.layout())
                with open(out, "wb") as output:
                    output.write(its_output(run))
                status, stdout, stderr = view("annotate", "--log", path, "--output", out)
                self.assertEqual((status, stderr), (0, ""), arg)
                self.assertIn(f"the main thread creates 0x1290({shown}); it is ready\n".encode(), stdout, arg)

    def test_records_without_arguments(self):
        """Records may leave out their args: a track's name without one, as
        much as an event that carries none, is read by every subcommand."""
        named, bare = b'"tid":1,"args":{"name":"main"}}', b'"tid":1}'
        # Blanks in place of the args, so that the ring stays where it is.
        data = a_run().layout().replace(named, bare + b" " * (len(named) - len(bare)), 1)
        self.assertNotIn(b'"args":{"name":"main"}', data)
        with tempfile.TemporaryDirectory() as folder:
            path, out = os.path.join(folder, "log.json"), os.path.join(folder, "out")
            with open(path, "wb") as log:
                log.write(data)
            with open(out, "wb") as output:
                output.write(its_output(a_run()))
            for subcommand in ("annotate", "svg", "html", "perfetto"):
                extra = ["--output", out] if subcommand in ("annotate", "html") else []
                status, stdout, stderr = view(subcommand, "--log", path, *extra, "--to", os.path.join(folder, "x"))
                self.assertEqual((status, stderr), (0, ""), subcommand)

    def test_read(self):
        """Logs that are unusual but whole enough: each is read."""
        run = a_run()
        cut = run.layout(closed=False)
        cut = cut[:cut.rindex(b'{"name":"exit"') + 20]
        with tempfile.TemporaryDirectory() as folder:
            path, out = os.path.join(folder, "log.json"), os.path.join(folder, "out")
            with open(out, "wb") as output:
                output.write(its_output(run))
            with open(path, "wb") as log:
                log.write(cut)
            status, stdout, stderr = view("annotate", "--log", path, "--output", out)
            self.assertEqual((status, stderr), (0, ""))
            self.assertTrue(stdout.endswith(
                b"\nAt the end:\n  every thread finished; no lock is held\n  the log has no end: the process was "
                b"stopped, killed or crashed before it exited (its newest record is cut short)\n"), stdout)

            # Timestamps of 10^13 are only numbers: the picture is laid
            # out by events.
            huge = a_run()
            for record in huge.records:
                record["ts"] = 10**13 + record["ts"]
            with open(path, "wb") as log:
                log.write(huge.layout())
            status, stdout, stderr = view("svg", "--log", path)
            self.assertEqual((status, stderr), (0, ""))
            self.assertLess(int(ElementTree.fromstring(stdout).get("width")), 2000)

            # A ring that has wrapped: the newest records come first in the
            # file, the oldest kept after a blank; the events before them
            # are dropped.
            wrapped = a_run()
            data = wrapped.layout(newest=9, dropped=4)
            with open(path, "wb") as log:
                log.write(data)
            status, stdout, stderr = view("svg", "--log", path)
            self.assertEqual((status, stderr), (0, ""))
            axis = [t.text for t in ElementTree.fromstring(stdout).iter("{http://www.w3.org/2000/svg}text")
                    if t.text and t.text.isdigit()]
            self.assertEqual(axis[0], "4", "steps count from the events dropped")

            # A run killed as the writer drops the oldest record, after the
            # ring stops naming it and before it is blanked: the record,
            # whole, lies right after the newest ones, with an earlier time.
            # It is not an event of the run: the picture is the same.
            leftover = b",\n" + dumped(instant(1, "take", 2, lock="crafted+0x10"))
            data = wrapped.layout(newest=9, dropped=4, gap=len(leftover) + 64)
            gap_at = wrapped.oldest - len(leftover) - 64
            with open(path, "wb") as log:
                log.write(data[:gap_at] + leftover + data[gap_at + len(leftover):])
            self.assertEqual(view("svg", "--log", path), (status, stdout, stderr))

            # Escape sequences from a log never reach the terminal as they are.
            escaping = a_run()
            escaping.records[TAKE]["args"]["lock"] = "\x1b]0;owned\x07"
            escaping.records[RELEASE]["args"]["lock"] = "\x1b]0;owned\x07"
            with open(path, "wb") as log:
                log.write(escaping.layout())
            status, stdout, stderr = view("annotate", "--log", path, "--output", out)
            self.assertEqual((status, stderr), (0, ""))
            self.assertNotIn(b"\x1b", stdout)
            self.assertIn(b"takes lock at \\x1b]0;owned\\x07\n", stdout)


if __name__ == "__main__":
    run_tests()
