"""Event logs made by hand for velkthread-view's tests, in the library's
format (lib/events/event_log.h, lib/events/log_file.h): the library's own
vocabulary, taken from a log it writes, and records given one by one, laid
out as the library lays them out, wrapped ring included."""

import json
import os
import subprocess
import tempfile


def library_vocabulary(command):
    """The vocabulary record's arguments of the log the library writes for
    a command (a program of this build and its arguments)."""
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "events.json")
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True, env=dict(os.environ, VELKTHREAD_EVENTS=log))
        with open(log, "rb") as text:
            first = text.read().split(b"\n")[1]
    return json.loads(first.rstrip(b","))["args"]


def dumped(record):
    return json.dumps(record, separators=(",", ":")).encode()


def instant(step, name, tid, **args):
    return {"name": name, "ph": "i", "ts": step, "pid": 1, "tid": tid, "s": "t", "args": args}


def turn(phase, step, tid):
    return {"name": "running", "ph": phase, "ts": step, "pid": 1, "tid": tid}


class Crafted:
    """A log: the vocabulary, the modules ({name: path}), then the records
    of the ring (dicts, or bytes written as they are).

    layout() writes it; offsets then says where each record of the ring
    starts (the "{"), as the reader's messages count, and start and oldest
    where the ring starts and its oldest record is."""

    def __init__(self, vocabulary, modules=None):
        self.vocabulary = vocabulary
        self.modules = modules or {}
        self.records = []
        self.step = 0
        self.offsets = []

    def event(self, name, tid, **args):
        self.step += 1
        self.records.append(instant(self.step, name, tid, **args))
        return self

    def turn(self, phase, tid):
        self.records.append(turn(phase, self.step, tid))
        return self

    def opening(self):
        """The opening records, the ring's as a template for its numbers."""
        head = [{"name": "velkthread", "ph": "M", "ts": 0, "pid": 1, "tid": 1, "args": self.vocabulary}]
        head += [{"name": "velkthread_module", "ph": "M", "ts": 0, "pid": 1, "tid": 1,
                  "args": {"module": module, "path": path}} for module, path in self.modules.items()]
        tail = [{"name": "process_name", "ph": "M", "ts": 0, "pid": 1, "tid": 1, "args": {"name": "crafted"}},
                {"name": "thread_name", "ph": "M", "ts": 0, "pid": 1, "tid": 1, "args": {"name": "main"}},
                {"name": "thread_name", "ph": "M", "ts": 0, "pid": 1, "tid": 0, "args": {"name": "scheduler"}}]
        ring = (b'{"name":"velkthread_ring","ph":"M","ts":0,"pid":1,"tid":1,'
                b'"args":{"start":%16d,"oldest":%16d,"dropped":%16d}}')
        return [dumped(r) for r in head], ring, [dumped(r) for r in tail]

    def layout(self, closed=True, newest=0, dropped=0, gap=64):
        """The file's bytes. With newest, the ring has wrapped: its last
        `newest` records are written from the ring's start, `gap` blanks
        after them, then the older ones (the oldest kept first); dropped is
        the count of the events overwritten."""
        head, ring, tail = self.opening()
        records = [r if isinstance(r, bytes) else dumped(r) for r in self.records]
        ring_length = len(ring % (0, 0, 0))
        start = 2 + sum(len(r) + 2 for r in head + tail) + ring_length
        older, newer = (records[:-newest], records[-newest:]) if newest else (records, [])
        wrapped = b"".join(b",\n" + r for r in newer) + (b" " * gap if newest else b"")
        oldest = start + len(wrapped)
        text = b"[\n" + b",\n".join(head + [ring % (start, oldest, dropped)] + tail)
        assert len(text) == start
        self.start, self.oldest = start, oldest
        self.offsets = []
        at = start
        for r in newer:
            self.offsets.append(at + 2)
            at += len(r) + 2
        at = oldest
        older_offsets = []
        for r in older:
            older_offsets.append(at + 2)
            at += len(r) + 2
        self.offsets = older_offsets + self.offsets
        return text + wrapped + b"".join(b",\n" + r for r in older) + (b"\n]\n" if closed else b"")
