"""svg: the run as a timeline picture (static SVG), one lane per context.

Columns are events, in the order the log has them (never its timestamps,
which a crafted log can make as large as it likes), scaled to fit a width:
wherever one pixel holds many events, the marks that touch are drawn as
one, so that the picture's size grows with neither the number of events
nor the number of contexts (the lanes between the first and the last
threads are folded into one). What each lane shows follows from the model:
a context's mark changes when its state does, and an arrow is drawn where
one context makes a blocked or sleeping one ready (a lock handed on, a
signal).
"""

import html
import os
from array import array

from ..model import MAIN, SCHEDULER, cycle_sentence, doing, wait_for_cycles
from ..names import printable

NAME = "svg"
HELP = "the run as a timeline picture (SVG): a lane per context, arrows for hand-offs and signals"
DESCRIPTION = """\
Draws the run as a static SVG picture: one lane per context, events from
left to right; a bar where a context runs, a line where it waits (on the
ready queue, a lock or a condition), an arrow where a lock is handed on or
a signal wakes a sleeper, and at the right edge how each context was left,
with any deadlock drawn as its cycle. Reads a saved log with --log LOG, or
runs -- PROGRAM [ARG...] itself."""

COLOURS = {"running": "#2f6fb5", "ready": "#8c8c8c", "blocked": "#d9822b", "sleeping": "#8e44ad",
           "waiting_all": "#4a9e5c", "hand-off": "#d9822b", "wake": "#8e44ad", "cycle": "#c0392b"}
# The states drawn as a wait, in the order of the legend.
WAITS = ("ready", "blocked", "sleeping", "waiting_all")
LANE = 30
MAX_LANES = 40  # more contexts than this: the threads in between are folded
SHOWN_LAST = 5  # threads drawn after the folded lane
PLOT_WIDTH = 1400.0  # the events' width at most, in pixels
MAX_STEP_WIDTH = 24.0


def add_arguments(parser):
    pass


def needs_output():
    return False


class _Timeline:
    """What the picture draws, gathered as the log streams: for each context
    its marks, four numbers each (what: an index into WHAT, first and last
    event, the label's index into labels), and the arrows."""

    WHAT = ("running",) + WAITS

    def __init__(self):
        self.marks = {}  # context number -> array of (what, first, last, label)
        self.since = {}  # context number -> (state, first event, label) of its open wait
        self.turns = {}  # context number -> first event of its open turn
        self.arrows = array("q")  # (kind: 0 hand-off, 1 wake, source, target, event)
        self.labels = [""]
        self.label_index = {"": 0}

    def label(self, text):
        if text not in self.label_index:
            self.label_index[text] = len(self.labels)
            self.labels.append(text)
        return self.label_index[text]

    def add(self, number, what, first, last, label):
        if last > first or what == 0:
            self.marks.setdefault(number, array("q")).extend((what, first, last, label))

    def turn(self, number, phase, at):
        if phase == "B":
            self.turns[number] = at
        else:  # a turn whose start the log dropped starts at its first event
            self.add(number, 0, self.turns.pop(number, 0), at, 0)

    def state(self, context, at, actor):
        """context's state after event number at, by actor."""
        state = context.state
        label = context.waits_for.name if context.waits_for is not None else ""
        open_ = self.since.get(context.number)
        if open_ is not None and open_[0] == state and open_[2] == label:
            return
        if open_ is not None:
            old_state, first, old_label = self.since.pop(context.number)
            self.add(context.number, self.WHAT.index(old_state), first, at, self.label(old_label))
            if state == "ready" and context is not actor and old_state in ("blocked", "sleeping"):
                self.arrows.extend((0 if old_state == "blocked" else 1, actor.number, context.number, at))
        if state in WAITS:
            self.since[context.number] = (state, at, label)

    def close(self, end):
        for number, (state, first, label) in self.since.items():
            self.add(number, self.WHAT.index(state), first, end, self.label(label))
        for number, first in self.turns.items():
            self.add(number, 0, first, end, 0)


def run(session):
    replay = session.replay
    model = replay.model
    vocabulary = replay.log.vocabulary
    timeline = _Timeline()
    waitall_result = None
    context_arguments = {kind: [name for name, kind_of in vocabulary.arguments(kind).items() if kind_of == "context"]
                         for kind in vocabulary.events}
    for record, event in replay.records():
        if record.ph in ("B", "E"):
            timeline.turn(record.tid, record.ph, replay.events_read)
        if event is None:
            continue
        if event.kind == "waitall returns":
            waitall_result = event.args["result"]
        touched = [event.actor] + [model.context(event.args[name]) for name in context_arguments[event.kind]
                                   if name in event.args]
        for context in touched:
            timeline.state(context, event.index, event.actor)
    steps = replay.events_read
    timeline.close(steps)
    session.write(_Picture(replay, timeline, steps, waitall_result, replay.log.closed).svg())


class _Picture:
    def __init__(self, replay, timeline, steps, waitall_result, closed):
        self.model = replay.model
        self.timeline = timeline
        self.steps = max(steps, 1)
        self.first_step = replay.log.dropped  # the events before the oldest kept
        self.step_w = min(MAX_STEP_WIDTH, PLOT_WIDTH / self.steps)
        self.title = os.path.basename(replay.log.program) or "velkthread run"
        self.waitall_result = waitall_result
        self.closed = closed

    def x(self, step):
        return self.x0 + step * self.step_w

    def svg(self):
        model = self.model
        numbers = sorted(model.contexts, key=lambda n: (n != MAIN, n != SCHEDULER, n))
        folded = []
        if len(numbers) > MAX_LANES:
            folded = numbers[MAX_LANES - SHOWN_LAST - 1:-SHOWN_LAST]
            numbers = numbers[:MAX_LANES - SHOWN_LAST - 1] + numbers[-SHOWN_LAST:]
        names = {n: model.short_name(model.contexts[n]) for n in numbers}
        final = {n: self.final_words(model.contexts[n]) for n in numbers}
        lanes = list(numbers)
        if folded:
            lanes.insert(len(numbers) - SHOWN_LAST, "folded")
        self.x0 = 12 + 7 * min(max((len(v) for v in names.values()), default=4), 40)
        final_w = 20 + 7 * min(max((len(v) for v in final.values()), default=0), 60)
        blocked = [c for c in model.contexts.values() if c.state == "blocked"]
        cycles = wait_for_cycles(blocked)
        caption = "; ".join(cycle_sentence(model, cycle) for cycle in cycles)
        gap = 70 if cycles else 20  # room for the cycles between the lanes and the final state
        top = 64
        width = int(max(self.x0 + self.steps * self.step_w + 40 + final_w + gap, 16 + 6.5 * len(caption)))
        height = top + LANE * len(lanes) + 16 + (24 if caption else 0)
        row = {n: top + LANE * i for i, n in enumerate(lanes)}
        out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
               f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Verdana, sans-serif" font-size="12">',
               f'<title>{esc(self.title)}: velkthread timeline</title>',
               '<defs>' + "".join(f'<marker id="arrow-{k}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
                                  f'markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" '
                                  f'fill="{COLOURS[k]}"/></marker>' for k in ("hand-off", "wake", "cycle"))
               + '</defs>',
               f'<rect width="{width}" height="{height}" fill="white"/>',
               f'<text x="8" y="18" font-size="14" font-weight="bold">{esc(self.title)}</text>']
        out += self.legend()
        out += self.axis(top)
        for lane in lanes:
            y = row[lane]
            out.append(f'<line x1="0" y1="{y}" x2="{width}" y2="{y}" stroke="#eee"/>')
            if lane == "folded":
                out += self.folded_lane(folded, y, self.x(self.steps) + gap)
                continue
            out.append(f'<text class="lane-name" x="8" y="{y + LANE / 2 + 4}">{esc(names[lane])}</text>')
            out.append(f'<g class="lane" data-lane="{lane}">')
            out += self.lane(lane, y)
            out.append('</g>')
            out.append(f'<text class="final" x="{self.x(self.steps) + gap:.1f}" y="{y + LANE / 2 + 4}">'
                       f'{esc(final[lane])}</text>')
        out += self.arrows(row)
        out += self.cycles(cycles, row)
        if caption:
            out.append(f'<text class="caption" x="8" y="{height - 14}" fill="{COLOURS["cycle"]}">{esc(caption)}</text>')
        out.append('</svg>')
        return "\n".join(out) + "\n"

    def legend(self):
        out = []
        lx = 8
        for kind, words in (("running", "runs"), ("ready", "ready"), ("blocked", "blocked on a lock"),
                            ("sleeping", "asleep on a condition"), ("waiting_all", "in thread_waitall")):
            out.append(state_mark(kind, lx, 30, lx + 22, ""))
            out.append(f'<text x="{lx + 26}" y="40">{esc(words)}</text>')
            lx += 34 + 7 * len(words)
        for kind, words in (("hand-off", "hand-off"), ("wake", "signal")):
            out.append(f'<line x1="{lx}" y1="36" x2="{lx + 22}" y2="36" stroke="{COLOURS[kind]}" '
                       f'stroke-width="1.5" marker-end="url(#arrow-{kind})"/>')
            out.append(f'<text x="{lx + 26}" y="40">{words}</text>')
            lx += 90
        return out

    def axis(self, top):
        every = max(1, int(50 / self.step_w))
        out = ['<g class="axis" fill="#666" font-size="10">']
        for step in range(0, self.steps + 1, every):
            out.append(f'<text x="{self.x(step):.1f}" y="{top - 4}" text-anchor="middle">'
                       f'{self.first_step + step}</text>')
        out.append('</g>')
        return out

    def merged(self, marks):
        """A lane's marks as (what, first, last, label), those of one kind
        that touch at this scale drawn as one."""
        touching = 1.0 / self.step_w
        merged = {}  # (what, label) -> [first, last] of the mark being extended
        out = []
        for i in range(0, len(marks), 4):
            what, first, last, label = marks[i:i + 4]
            key = (what, label)
            current = merged.get(key)
            if current is not None and first - current[1] < touching:
                current[1] = max(current[1], last)
                continue
            if current is not None:
                out.append((what, current[0], current[1], label))
            merged[key] = [first, last]
        out += [(what, first, last, label) for (what, label), (first, last) in merged.items()]
        return out

    def lane(self, number, y):
        out = []
        turns = []
        for what, first, last, label in self.merged(self.timeline.marks.get(number, ())):
            kind = _Timeline.WHAT[what]
            if kind == "running":
                turns.append((first, last))
                continue
            text = self.timeline.labels[label]
            shown = text if (last - first) * self.step_w > 24 else ""
            out.append(state_mark(kind, self.x(first), y + LANE / 2 - 4, self.x(last), shown))
        for first, last in turns:  # over the waits
            out.append(f'<rect x="{self.x(first):.1f}" y="{y + 6}" width="{max(1.5, (last - first) * self.step_w):.1f}" '
                       f'height="{LANE - 12}" rx="2" fill="{COLOURS["running"]}"/>')
        return out

    def folded_lane(self, folded, y, final_x):
        marks = array("q")
        for number in folded:
            lane = self.timeline.marks.get(number, ())
            marks.extend(value for i in range(0, len(lane), 4) if lane[i] == 0 for value in lane[i:i + 4])
        spans = sorted((marks[i + 1], marks[i + 2]) for i in range(0, len(marks), 4))
        out = [f'<text class="lane-name" x="8" y="{y + LANE / 2 + 4}" font-style="italic">'
               f'{len(folded)} more threads</text>', '<g class="lane" data-lane="folded">']
        start = end = None
        for first, last in spans + [(None, None)]:
            if start is not None and (first is None or (first - end) * self.step_w >= 1):
                out.append(f'<rect x="{self.x(start):.1f}" y="{y + 8}" width="{max(1.0, (end - start) * self.step_w):.1f}" '
                           f'height="{LANE - 16}" fill="{COLOURS["running"]}" opacity="0.6"/>')
                start = None
            if first is not None:
                if start is None:
                    start, end = first, last
                else:
                    end = max(end, last)
        out.append('</g>')
        counts = {}
        for number in folded:
            words = doing(self.model, self.model.contexts[number])
            counts[words] = counts.get(words, 0) + 1
        summary = ", ".join(f"{count} {words}" for words, count in sorted(counts.items()))
        out.append(f'<text x="{final_x:.1f}" y="{y + LANE / 2 + 4}">{esc(summary)}</text>')
        return out

    def arrows(self, row):
        out = ['<g class="arrows">']
        drawn = set()
        arrows = self.timeline.arrows
        for i in range(0, len(arrows), 4):
            kind, source, target, step = arrows[i:i + 4]
            at = round(self.x(step))
            if source not in row or target not in row or (kind, source, target, at) in drawn:
                continue
            drawn.add((kind, source, target, at))
            name = ("hand-off", "wake")[kind]
            y1 = row[source] + LANE / 2
            y2 = row[target] + LANE / 2
            y2 += -6 if y2 > y1 else 6
            out.append(f'<line x1="{self.x(step):.1f}" y1="{y1}" x2="{self.x(step):.1f}" y2="{y2}" '
                       f'stroke="{COLOURS[name]}" stroke-width="1.5" marker-end="url(#arrow-{name})"/>')
        out.append('</g>')
        return out

    def cycles(self, cycles, row):
        """Each deadlock, drawn as its cycle at the right edge."""
        out = []
        cx = self.x(self.steps) + 10
        for index, cycle in enumerate(cycles):
            out.append(f'<g class="cycle" data-cycle="{index}">')
            for position, member in enumerate(cycle):
                holder = cycle[(position + 1) % len(cycle)]
                if member.number not in row or holder.number not in row:
                    continue
                lock = esc(member.waits_for.name)
                y1 = row[member.number] + LANE / 2
                y2 = row[holder.number] + LANE / 2
                bend = cx + 22 + 18 * position
                y2 += -7 if y2 > y1 else 7
                out.append(f'<path d="M{cx:.1f},{y1} C{bend:.1f},{y1} {bend:.1f},{y2} {cx + 2:.1f},{y2}" '
                           f'fill="none" stroke="{COLOURS["cycle"]}" stroke-width="2" marker-end="url(#arrow-cycle)">'
                           f'<title>waits for {lock}</title></path>')
                out.append(f'<text x="{bend - 4:.1f}" y="{(y1 + y2) / 2 + 4:.1f}" font-size="10" '
                           f'fill="{COLOURS["cycle"]}">{lock}</text>')
            out.append('</g>')
        return out

    def final_words(self, context):
        """How a context was left, for the right edge."""
        words = doing(self.model, context)
        if context.number == MAIN and self.waitall_result is not None and context.state == "running":
            words = f"thread_waitall returned {self.waitall_result}"
        if context.holds:
            words += "; holds " + ", ".join(lock.name for lock in context.holds)
        if not self.closed and context.state == "running" and context.number != SCHEDULER:
            words += " (the log ends here)"
        return words


def state_mark(kind, x1, y, x2, label):
    colour = COLOURS[kind]
    if kind == "running":
        return f'<rect x="{x1:.1f}" y="{y - 6}" width="{x2 - x1:.1f}" height="14" rx="2" fill="{colour}"/>'
    dash = {"ready": "2,3", "blocked": "", "sleeping": "6,2", "waiting_all": "1,2"}[kind]
    thick = {"ready": 2, "blocked": 6, "sleeping": 6, "waiting_all": 4}[kind]
    line = (f'<line class="{kind}" x1="{x1:.1f}" y1="{y + 4}" x2="{x2:.1f}" y2="{y + 4}" stroke="{colour}" '
            f'stroke-width="{thick}"' + (f' stroke-dasharray="{dash}"' if dash else "") + '/>')
    if label:
        line += f'<text x="{x1 + 3:.1f}" y="{y - 2}" font-size="10" fill="{colour}">{esc(label)}</text>'
    return line


def esc(text):
    """Text from a log or a symbol table, safe in SVG: no control character
    (which XML does not allow) and no markup."""
    return html.escape(printable(str(text)), quote=True)
