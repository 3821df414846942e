"""perfetto: the event log with names put in, for Perfetto UI, chrome://tracing
and the other readers of the Trace Event Format.

Every record is kept. The tracks are named as the other subcommands name
the contexts, and each address an event carries (a lock, a condition, a
function) is followed by its name: "B (deadlock+0x4060)". The result is a
log of the same format whose ring has not wrapped (its dropped count kept),
so velkthread-view reads it too.
"""

import json

from ..model import unnamed

NAME = "perfetto"
HELP = "the event log with names put in, for Perfetto UI and chrome://tracing"
DESCRIPTION = """\
Writes the event log again, with each context's track named after its entry
function and argument and each lock, condition and function named after the
program's symbols, to open in Perfetto UI (https://ui.perfetto.dev, "Open
trace file") or chrome://tracing. Reads a saved log with --log LOG, or runs
-- PROGRAM [ARG...] itself."""

# The types of argument that hold an address worth naming, and which kind
# of record (for an element of an array) each names.
NAMED_TYPES = {"lock": "lock", "cond": "cond", "code": None, "address": None}

# The ring's start written at a fixed width, as the library writes it, so
# that the record's length does not depend on the number.
RING_WIDTH = 20


def add_arguments(parser):
    pass


def needs_output():
    return False


def run(session):
    replay, write = session.replay, session.write
    log, symbols = replay.log, replay.symbols
    texts = []
    for record in log.opening:
        if record.name == "velkthread_ring":
            texts.append(None)  # written once the ring's start is known
        elif record.name == "thread_name":
            texts.append(_dumped_track(record.tid, {**record.args, "name": unnamed(record.tid)}))
        else:
            texts.append(record.raw.decode())
    # The ring starts where the opening records end: after "[\n" and the
    # records, ",\n" between each two.
    ring = ('{"name":"velkthread_ring","ph":"M","ts":0,"pid":1,"tid":1,"args":{"start":%*d,"oldest":%*d,'
            '"dropped":%d}}')
    lengths = sum(len(text) for text in texts if text is not None) + len(ring % (RING_WIDTH, 0, RING_WIDTH, 0,
                                                                                  log.dropped))
    start = 2 + lengths + 2 * (len(texts) - 1)
    texts = [text if text is not None else ring % (RING_WIDTH, start, RING_WIDTH, start, log.dropped)
             for text in texts]
    write("[\n" + ",\n".join(texts))
    tracks = {}
    named = {kind: any(kind_of in NAMED_TYPES for kind_of in log.vocabulary.arguments(kind).values())
             for kind in log.vocabulary.events}
    batch = []
    for record, event in replay.records():
        if record.ph == "M" and record.name == "thread_name":
            tracks[record.tid] = record.args
            continue
        if event is not None and named[event.kind] or not _plain(record.raw):
            # A copy of the record as it was parsed (a slice, never parsed, is
            # plain and never comes here but whole).
            value = dict(record.value) if record.value is not None else json.loads(record.raw)
            if event is not None:
                value["args"] = _with_names(log.vocabulary, symbols, event)
            batch.append(b",\n" + json.dumps(value, separators=(",", ":")).encode())
        else:
            batch.append(b",\n" + record.raw)
        if len(batch) == 4096:
            write(b"".join(batch))
            batch = []
    write(b"".join(batch))
    # The threads' tracks are named last, once every thread's name is known.
    for tid, args in tracks.items():
        context = replay.model.contexts.get(tid)
        name = replay.model.short_name(context) if context is not None else args.get("name")
        write(",\n" + _dumped_track(tid, {**args, "name": name}))
    write("\n]\n")


def _dumped_track(tid, args):
    return json.dumps({"name": "thread_name", "ph": "M", "ts": 0, "pid": 1, "tid": tid, "args": args},
                      separators=(",", ":"))


def _plain(raw):
    """Whether a record's text can be written as it is: JSON escapes every
    control character of C0, but not DEL, the controls of C1 or the
    characters that reorder text, which JSON written here escapes."""
    return raw.isascii() and b"\x7f" not in raw


def _with_names(vocabulary, symbols, event):
    arguments = vocabulary.arguments(event.kind)
    named = {}
    for name, value in event.args.items():
        kind_of = arguments[name]
        if kind_of in NAMED_TYPES:
            shown = symbols.name(value, NAMED_TYPES[kind_of])
            value = f"{shown} ({value})" if shown != value else value
        named[name] = value
    return named
