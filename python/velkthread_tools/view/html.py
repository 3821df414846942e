"""html: a page to step through a run, one file that works offline.

The page holds the run as data (a JSON block) and a script that shows it:
the output line by line with its explanations (as annotate gives them),
the timeline (as svg draws it), and at each step the state the model
worked out from the log (steps.py). Everything that comes from the log or
the program's output is untrusted: it is data, never markup, and the
script puts it in the page as text only. The JSON block has every "<", ">"
and "&" escaped, so that no text in it can end the block; the page's
content security policy allows only its own style and script (by their
hashes), so that nothing is fetched from the network and no other script
can run.
"""

import base64
import hashlib
import json
import os
from array import array

from ..deviations import Deviations, schedule_words
from ..model import stuck_report
from ..names import printable
from .annotate import Annotation, shown_text
from .steps import Steps
from .picture import Picture, esc
from .svg import title_of
from .timeline import Texts, Timeline, folded, lane_order

NAME = "html"
HELP = "a page to step through the run in a browser: the output explained, the timeline, the state at each step"
DESCRIPTION = """\
Writes one HTML file that shows the run in a browser, offline (from
file://, with nothing fetched): the program's output line by line with what
happened at each line, the timeline picture, and a step control (buttons,
the arrow keys, a slider, a click on a line or on the timeline). At each
step it shows who runs, the ready queue (oldest first), each lock's holder
and waiters, each condition's sleepers and each context's state, and at
the last step what is left: the deadlocks and the sleepers nobody can
wake. It says which schedule the run followed, and the timeline marks
each deviation from first-in first-out order, which the explanations name.
The step is in the page's address: PAGE#step=N opens at the N-th event,
PAGE#step=end at the last. Reads a saved run with --log LOG
--output OUT, or runs -- PROGRAM [ARG...] itself."""

_HERE = os.path.dirname(os.path.realpath(__file__))


def add_arguments(parser):
    parser.add_argument("--output", metavar="OUT", help="the program's saved standard output (with --log)")


def needs_output():
    return True


def run(session):
    replay = session.replay
    vocabulary = replay.log.vocabulary
    texts = Texts()
    timeline = Timeline(vocabulary, Deviations(replay))
    steps = Steps(replay, texts)
    lines = array("q")  # five numbers a line (see page.js)

    def line(data, notes, first, printed, last):
        lines.extend((texts.index(shown_text(data)) if data is not None else -1,
                      texts.index("; ".join(notes)) if notes else -1, first, last,
                      printed if printed is not None else last))

    annotation = Annotation(replay, session.output, line)
    for record, event in replay.records():
        touched = timeline.add(record, event, replay)
        if event is not None:
            annotation.add(event)
            steps.add(event, touched, replay.explain(event))
    annotation.finish()
    timeline.close(replay.events_read)
    facts = session.facts()
    picture = Picture(replay, timeline, facts, title_of(session)).svg()
    for piece in page(_data(session, replay, timeline, steps, texts, lines, annotation, facts), picture):
        session.write(piece)


def _data(session, replay, timeline, steps, texts, lines, annotation, facts):
    model, log = replay.model, replay.log
    order = lane_order(model)
    for number in order:  # every context, seen by an event or not
        steps.context(model.contexts[number])
    before, hidden, after = folded(order)
    number = steps.context

    def numbers(contexts):
        return [number(model.contexts[n]) for n in contexts]

    notes = ([annotation.note] if annotation.note else [])
    end = [printable(text) for text in stuck_report(model) + facts]
    return {
        "title": title_of(session),
        "schedule": "schedule: " + schedule_words(log.schedule),
        "first": log.dropped,
        "steps": replay.events_read,
        "closed": log.closed,
        "texts": _Raw(_escaped_list(texts.texts)),
        "events": steps.events.tolist(),
        "changes": _Raw(steps.changes()),
        "contexts": [texts.index(model.short_name(c)) for c in steps.contexts],
        "lanes": [numbers(before), numbers(hidden), numbers(after)],
        "locks": [[texts.index(lock.name), first] for lock, first in zip(steps.locks, steps.lock_first)],
        "conditions": [[texts.index(c.name), first] for c, first in zip(steps.conditions, steps.condition_first)],
        "lines": _Raw(_numbers(lines)),
        "notes": [printable(n) for n in notes],
        "end": end,
    }


class _Raw:
    """JSON text made here, already safe in the script element (numbers,
    or text escaped as script_json does), put into the data as it is:
    pieces, an iterable of its parts."""

    def __init__(self, pieces):
        self.pieces = pieces


def _escaped(value):
    """value as JSON that no "<", ">" or "&" is in (see script_json)."""
    text = json.dumps(value, ensure_ascii=True, separators=(",", ":"), check_circular=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _escaped_list(values, piece=1 << 14):
    """A long list as the pieces of a JSON array, each escaped."""
    yield "["
    for start in range(0, len(values), piece):
        yield ("," if start else "") + _escaped(values[start:start + piece])[1:-1]
    yield "]"


def _numbers(numbers, piece=1 << 16):
    """An array of numbers as the pieces of a JSON array."""
    yield "["
    for start in range(0, len(numbers), piece):
        yield ("," if start else "") + ",".join(map(str, numbers[start:start + piece]))
    yield "]"


def script_json(data):
    """data ({key: value}) as pieces of JSON that cannot end the script
    element holding them, nor be read as markup: "<", ">" and "&" written
    as escapes (as are every character beyond ASCII and the line
    separators)."""
    for number, (key, value) in enumerate(data.items()):
        yield ("{" if number == 0 else ",") + json.dumps(key) + ":"
        if isinstance(value, _Raw):
            yield from value.pieces
        else:
            yield _escaped(value)
    yield "}"


def _asset(name):
    with open(os.path.join(_HERE, name), encoding="utf-8") as file:
        return file.read()


def _hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode() + "'"


def page(data, picture):
    """The page, in pieces: the picture inline, the data in a JSON block,
    and the style and script that show them."""
    style, script = _asset("page.css"), _asset("page.js")
    policy = (f"default-src 'none'; style-src {_hash(style)}; script-src {_hash(script)}; "
              "base-uri 'none'; form-action 'none'")
    title = esc(data["title"])
    head = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{policy}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}: a velkthread run</title>
<style>{style}</style>
</head>
<body>
<header>
<div id="bar">
<h1 id="title">{title}</h1>
<span id="schedule">{esc(data["schedule"])}</span>
<div id="controls">
<button type="button" id="first" title="the first step (Home)">first</button>
<button type="button" id="previous" title="the step before (left arrow)">&#x25C0; back</button>
<button type="button" id="next" title="the step after (right arrow)">next &#x25B6;</button>
<button type="button" id="last" title="the last step (End)">last</button>
<input type="range" id="slider" min="1" max="1" value="1" aria-label="step">
<span id="position"></span>
</div>
</div>
<p id="event"></p>
</header>
<section id="timeline" aria-label="timeline">
{picture}</section>
<main>
<section id="trace" aria-label="output"><h2>What the program printed, line by line</h2>
<div id="lines" class="scroll"></div></section>
<section id="state" aria-label="state"><h2 id="state-title">State</h2><div id="state-body" class="scroll"></div>
</section>
</main>
<script type="application/json" id="velkthread-data">"""
    yield head
    yield from script_json(data)
    yield f"""</script>
<script>{script}</script>
</body>
</html>
"""
