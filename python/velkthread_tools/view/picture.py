"""The timeline picture of a run (static SVG), one lane per context, as svg
writes it and the page of html shows it.

Columns are events, in the order the log has them (never its timestamps,
which a crafted log can make as large as it likes), scaled to fit a width
that a browser window shows whole: wherever one pixel holds many events,
the marks that touch are drawn as one, so that the picture's size grows
with neither the number of events nor the number of contexts (the lanes
between the first and the last threads are folded into one). What each
lane shows follows from the model (timeline.py).

Every text is laid out by its width (text_width.py): the legend sets the
least width, and the labels of what each turn did go where they cover no
other label and no arrow (labels.py), or are left out.
"""

import html

from .. import deviations as deviations_module
from ..model import cycle_sentence, doing, wait_for_cycles
from ..names import printable
from .labels import Rows
from .text_width import fitted, width, wrapped
from .timeline import ERROR, HAND_OFF, LAST_RANK, LOST, WAITS, WHAT, context_words, folded, lane_order

COLOURS = {"running": "#2f6fb5", "ready": "#8c8c8c", "blocked": "#d9822b", "sleeping": "#8e44ad",
           "waiting_all": "#4a9e5c", "hold": "#f3d3a1", "hold-text": "#6b3a00", "hand-off": "#a04a00",
           "wake": "#0f8a6f", "error": "#c0392b", "cycle": "#c0392b", "doing": "#333333", "axis": "#666666",
           "rule": "#eeeeee", "deviation": "#c2185b", "schedule": "#555555"}
FONT = 12  # lane names, the legend, the captions
SMALL = 10  # labels and the axis
FINAL_FONT = 11

MAX_WIDTH = 1240  # the widest picture: a window 1,280 pixels wide shows it whole
MAX_STEP_WIDTH = 32.0
MIN_PLOT = 240.0
NAME_ROOM = 320.0  # the widest lane name
FINAL_ROOM = 300.0  # the widest line of how a context was left
MARGIN = 8

# A lane: a row of labels, the bar, a band for each lock held at once, a
# second row of labels.
ROW = 12
LABEL_SPACE = 2.5  # kept free on each side of a label in its row
BAR_TOP, BAR = 15, 14
COMPACT_BAR_TOP = 8  # the bar of a lane without labels
BAND = 12
FOLDED_LANE = 30
LINE = 13  # a line of the final words
TOP = 80  # where the lanes start

AXIS_TITLE = "step (one per event)"
# Under a picture with a lost signal, which reads like a fault: it is one
# only where a thread was about to wait for it.
LOST_SIGNAL = ("signal lost: a signal that found nobody asleep on its condition, which is harmless when nobody "
               "was waiting for it")

# The deviations the captions list one by one; the others are counted.
LISTED_DEVIATIONS = 12
SCHEDULE_ROOM = 640.0  # the widest words of the schedule, beside the title
DIAMOND = 8  # a deviation's mark, wide


def esc(text):
    """Text from a log or a symbol table, safe in SVG: no control character
    (which XML does not allow) and no markup."""
    return html.escape(printable(str(text)), quote=True)


def _text(x, y, text, css, size=None, fill=None, anchor=None, extra=""):
    attributes = f' class="{css}" x="{x:.1f}" y="{y:.1f}"'
    if size is not None:
        attributes += f' font-size="{size}"'
    if fill is not None:
        attributes += f' fill="{fill}"'
    if anchor is not None:
        attributes += f' text-anchor="{anchor}"'
    return f"<text{attributes}{extra}>{esc(text)}</text>"


class _Lane:
    """Where a lane is: y its top, height, the bands it needs for the locks
    it holds, whether it has rows of labels (labelled), the lines of its
    final words; rows() the keys of its rows of labels and bands."""

    def __init__(self, key, y, height, bands, labelled, final_lines):
        self.key = key
        self.y = y
        self.height = height
        self.bands = bands
        self.labelled = labelled
        self.final_lines = final_lines
        self.bar_top = y + (BAR_TOP if labelled else COMPACT_BAR_TOP)

    @property
    def centre(self):
        return self.bar_top + BAR / 2

    def band_top(self, slot):
        return self.bar_top + BAR + 2 + BAND * slot

    def below_top(self):
        return self.band_top(self.bands)

    def rows_above(self):
        return [(self.key, "above")]

    def rows_below(self):
        return [(self.key, slot) for slot in range(self.bands)] + [(self.key, "below")]

    def rows(self):
        return self.rows_above() + self.rows_below()


class Picture:
    """The picture of a run: replay's model as the log leaves it, the
    timeline gathered from it, facts (lines on how the run ended) and its
    title.

    After svg() (or layout()): x0, step_w, steps, top and bottom of the
    lanes, and width and height, which the page reads to put its cursor."""

    def __init__(self, replay, timeline, facts, title):
        self.model = replay.model
        self.timeline = timeline
        self.steps = max(replay.events_read, 1)
        self.dropped = replay.log.dropped
        self.complete = replay.log.complete
        self.closed = replay.log.closed
        self.title = title
        self.facts = facts
        self.rows = Rows()
        self.schedule = replay.log.schedule
        self.schedule_words = fitted("schedule: " + deviations_module.schedule_words(self.schedule), FONT,
                                     SCHEDULE_ROOM)

    def x(self, step):
        return self.x0 + step * self.step_w

    # ---- Layout ----

    def layout(self):
        model, timeline = self.model, self.timeline
        before, hidden, after = folded(lane_order(model))
        self.shown = before + after
        self.hidden = hidden
        keys = before + (["folded"] if hidden else []) + after
        names = {n: fitted(model.short_name(model.contexts[n]), FONT, NAME_ROOM) for n in self.shown}
        if hidden:
            names["folded"] = f"{len(hidden)} more threads"
        self.names = names
        finals = {n: context_words(model, model.contexts[n], timeline.waitall_result, self.closed) for n in self.shown}
        if hidden:
            counts = {}
            for number in hidden:
                words = doing(model, model.contexts[number])
                counts[words] = counts.get(words, 0) + 1
            finals["folded"] = ", ".join(f"{count} {words}" for words, count in sorted(counts.items()))
        final_lines = {key: wrapped(text, FINAL_FONT, FINAL_ROOM) for key, text in finals.items()}
        self.final_w = max((width(line, FINAL_FONT) for lines in final_lines.values() for line in lines), default=0)
        if timeline.errors:
            self.final_title = "when the process ended"
        elif not self.closed:
            self.final_title = "when the log ends"
        else:
            self.final_title = "at the end"
        self.final_w = max(self.final_w, width(self.final_title, SMALL))
        self.x0 = MARGIN + max([width(AXIS_TITLE, SMALL)] + [width(name, FONT) for name in names.values()]) + 12
        blocked = [c for c in model.contexts.values() if c.state == "blocked"]
        self.cycles_all = wait_for_cycles(blocked)
        self.cycles = [cycle for cycle in self.cycles_all if all(member.number in self.shown for member in cycle)]
        edges_w = self._cycle_edges_width()
        # Room after the last step for the cycles, and for half the widest
        # step number of the axis, centred on its tick.
        self.gap = max(16 + edges_w, width(str(self.dropped + self.steps), SMALL) / 2 + 12)
        room = MAX_WIDTH - self.x0 - self.gap - self.final_w - MARGIN
        self.step_w = min(MAX_STEP_WIDTH, max(room, MIN_PLOT) / self.steps)
        self.plot_end = self.x(self.steps)
        self.legend_items = self._legend_items()
        legend_w = self.legend_items[-1][1] if self.legend_items else 0
        content_w = self.plot_end + self.gap + self.final_w + MARGIN
        self.title_w = width(self.title, 14, bold=True)
        heading_w = MARGIN * 2 + self.title_w + 14 + width(self.schedule_words, FONT)
        self.width = int(max(content_w, legend_w + MARGIN, heading_w) + 1)
        y = TOP
        self.lanes = {}
        for key in keys:
            lines = final_lines[key]
            bands = timeline.slots.get(key, 0) if key != "folded" else 0
            labelled = key != "folded" and (key in timeline.doings or key in timeline.holds)
            if labelled:
                height = BAR_TOP + BAR + 2 + BAND * bands + ROW + 3
            else:
                height = max(FOLDED_LANE, COMPACT_BAR_TOP + BAR + 2 + BAND * bands + 6)
            height = max(height, LINE * len(lines) + 8)
            self.lanes[key] = _Lane(key, y, height, bands, labelled, lines)
            y += height
        self.top, self.bottom = TOP, y
        self.captions = self._captions()
        self._pending = []  # labels of waits: (rank, step, lane, text, colour, "wait", last step)
        self.height = int(y + 10 + 16 * len(self.captions) + 8)

    def _cycle_edges_width(self):
        """The room the cycles' arrows and their labels take, and each edge
        laid out: (member, holder, the x of its vertical, its label)."""
        self.edges = []
        x = 14.0
        for index, cycle in enumerate(self.cycles):
            for position, member in enumerate(cycle):
                holder = cycle[(position + 1) % len(cycle)]
                label = fitted(member.waits_for.name, SMALL, 120)
                self.edges.append((index, member, holder, x, label))
                x += 6 + width(label, SMALL) + 10
        return x if self.edges else 0.0

    def _legend_items(self):
        """The legend's entries: (kind, the x after it, words)."""
        items, x = [], MARGIN
        for kind, words in (("running", "runs"), ("ready", "ready"), ("blocked", "blocked on a lock"),
                            ("sleeping", "asleep on a condition"), ("waiting_all", "in thread_waitall"),
                            ("hold", "holds a lock"), ("hand-off", "lock handed on"), ("wake", "signal wakes"),
                            ("lost", "signal lost"), ("error", "fatal error")):
            x += 22 + 4 + width(words, FONT) + 14
            items.append((kind, x, words))
        return items

    def _captions(self):
        """The lines under the lanes: each deadlock, each fatal error, what
        a lost signal is, how the run ended, what the log no longer has."""
        model, room = self.model, self.width - 2 * MARGIN
        captions = []
        for cycle in self.cycles_all:
            captions += [(line, COLOURS["cycle"]) for line in wrapped(cycle_sentence(model, cycle), FONT, room)]
        for step, number, explanation, printed in self.timeline.errors:
            text = f"step {self.dropped + step}: {model.short_name(model.contexts[number])} printed \"{printed}\": {explanation}"
            captions += [(line, COLOURS["error"]) for line in wrapped(printable(text), FONT, room)]
        if self.timeline.lost_signals:
            captions += [(line, COLOURS["wake"]) for line in wrapped(LOST_SIGNAL, FONT, room)]
        captions += self._deviation_captions(room)
        for fact in self.facts:
            captions += [(line, None) for line in wrapped(printable(fact), FONT, room)]
        if not self.complete:
            note = (f"the log kept only its newest events, from step {self.dropped + 1}: the {self.dropped} before "
                    "them were overwritten, so what they did is not known")
            captions += [(line, None) for line in wrapped(note, FONT, room)]
        return captions

    def _deviation_captions(self, room):
        """Where the run left first-in first-out order: each deviation's
        step and words, the first LISTED_DEVIATIONS of them."""
        tracker = self.timeline.deviations
        found = tracker.found if tracker is not None else []
        summary = deviations_module.summary(self.schedule, found, ", each a diamond on the timeline")
        if summary is None:
            return []
        colour = COLOURS["deviation"]
        captions = [(line, colour) for line in wrapped(summary[0].upper() + summary[1:], FONT, room)]
        for deviation in found[:LISTED_DEVIATIONS]:
            text = f"step {self.dropped + deviation.step}, {deviations_module.choice_words(deviation)}"
            captions += [(line, colour) for line in wrapped(printable(text), FONT, room)]
        if len(found) > LISTED_DEVIATIONS:
            more = (f"and {len(found) - LISTED_DEVIATIONS} more (velkthread-view annotate lists every one)")
            captions += [(more, colour)]
        return captions

    # ---- Drawing ----

    def svg(self):
        self.layout()
        w, h = self.width, self.height
        out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}" '
               f'font-family="DejaVu Sans, Verdana, sans-serif" font-size="{FONT}" data-x0="{self.x0:.3f}" '
               f'data-step-width="{self.step_w:.6f}" data-steps="{self.steps}" data-first-step="{self.dropped}" data-top="{self.top}" '
               f'data-bottom="{self.bottom}" data-lanes="{self._lane_edges()}">',
               f'<title>{esc(self.title)}: velkthread timeline</title>',
               f'<rect width="{w}" height="{h}" fill="white"/>',
               _text(MARGIN, 18, self.title, "title", size=14, extra=' font-weight="bold"'),
               _text(MARGIN + self.title_w + 14, 18, self.schedule_words, "schedule", fill=COLOURS["schedule"])]
        out += self._legend()
        out += self._axis()
        for lane in self.lanes.values():
            out.append(f'<line x1="0" y1="{lane.y}" x2="{w}" y2="{lane.y}" stroke="{COLOURS["rule"]}"/>')
        for lane in self.lanes.values():
            y = lane.centre + 4
            extra = ' font-style="italic"' if lane.key == "folded" else ""
            out.append(_text(MARGIN, y, self.names[lane.key], "lane-name", extra=extra))
        arrows = self._arrows()
        error_lines = self._error_lines()
        for lane in self.lanes.values():
            if lane.key == "folded":
                out += self._folded_lane(lane)
            else:
                out.append(f'<g class="lane" data-lane="{lane.key}">')
                out += self._lane(lane)
                out.append('</g>')
        out += error_lines
        out += arrows
        out += self._labels()
        out += self._cycles()
        out += self._finals()
        out += self._caption_lines()
        out.append('</svg>')
        return "\n".join(out) + "\n"

    def _lane_edges(self):
        """Where each lane starts, then where the last ends: the page shows
        whole lanes."""
        return " ".join(f"{y:g}" for y in [lane.y for lane in self.lanes.values()] + [self.bottom])

    def _legend(self):
        out = ['<g class="legend">']
        x = MARGIN
        for kind, after, words in self.legend_items:
            out.append(_legend_mark(kind, x, 34))
            out.append(_text(x + 26, 40, words, "legend"))
            x = after
        out.append('</g>')
        return out

    def _axis(self):
        # Steps are counted from the run's first event, those the log
        # dropped included.
        first = self.dropped
        every = _tick_every(self.step_w, width(str(first + self.steps), SMALL) + 10)
        axis_y = TOP - 8
        out = [f'<g class="axis" fill="{COLOURS["axis"]}" font-size="{SMALL}">',
               _text(self.x0 - 10, axis_y, AXIS_TITLE, "axis-title", anchor="end")]
        for step in range(-(-first // every) * every, first + self.steps + 1, every):
            x = self.x(step - first)
            out.append(f'<line x1="{x:.1f}" y1="{TOP - 4}" x2="{x:.1f}" y2="{TOP}" stroke="{COLOURS["axis"]}"/>')
            out.append(_text(x, axis_y, str(step), "tick", anchor="middle"))
        out.append(_text(self.plot_end + self.gap, axis_y, self.final_title, "axis-title"))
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

    def _lane(self, lane):
        out, turns = [], []
        for what, first, last, label in self.merged(self.timeline.marks.get(lane.key, ())):
            kind = WHAT[what]
            if kind == "running":
                turns.append((first, last))
                continue
            out.append(_wait_line(kind, self.x(first), lane.centre, self.x(last)))
            text = self.timeline.labels.texts[label]
            if text:  # placed with the other labels, after the more telling ones
                self._pending.append((LAST_RANK, first, lane, text, COLOURS[kind], "wait", last))
        for first, last in turns:  # over the waits
            out.append(f'<rect x="{self.x(first):.1f}" y="{lane.bar_top}" '
                       f'width="{max(1.5, (last - first) * self.step_w):.1f}" height="{BAR}" rx="2" '
                       f'fill="{COLOURS["running"]}"/>')
        holds = self.timeline.holds.get(lane.key, ())
        for i in range(0, len(holds), 4):
            slot, first, last, label = holds[i:i + 4]
            out += self._hold(lane, slot, first, last, self.timeline.labels.texts[label])
        doings = self.timeline.doings.get(lane.key, ())
        if self.step_w >= 4:
            for i in range(0, len(doings), 4):
                x = self.x(doings[i])
                out.append(f'<line class="tick" x1="{x:.1f}" y1="{lane.bar_top + 1}" x2="{x:.1f}" '
                           f'y2="{lane.bar_top + BAR - 1}" stroke="white"/>')
        for i in range(0, len(doings), 4):
            style = doings[i + 2]
            if style == LOST:
                out.append(_cross(self.x(doings[i]), lane.centre))
            elif style == ERROR:
                out.append(_error_mark(self.x(doings[i]), lane.centre))
        out += self._deviation_marks(lane, [lane.key])
        return out

    def _deviation_marks(self, lane, numbers):
        """A diamond on the top edge of the lane's bar at each deviation of
        the contexts drawn in it, its words in its tooltip; no label covers
        it. Deviations closer than a diamond's width at this scale share
        the first one's diamond, whose tooltip counts the others."""
        marks = self.timeline.deviation_marks
        found = self.timeline.deviations.found if marks else ()
        top = lane.bar_top if lane.key != "folded" else lane.y + 8
        drawn = []  # [x, the first one's words, how many more]
        for i in range(0, len(marks), 3):
            step, number, index = marks[i:i + 3]
            if number not in numbers:
                continue
            x = self.x(step)
            if drawn and x - drawn[-1][0] < DIAMOND:
                drawn[-1][2] += 1
            else:
                drawn.append([x, deviations_module.choice_words(found[index]), 0])
        out = []
        for x, words, more in drawn:
            if more:
                words += f" (and {more} more deviation{'s' if more > 1 else ''} here)"
            out.append(_deviation_mark(x, top, esc(words)))
            for row in lane.rows_above():
                self.rows.take(row, x - DIAMOND / 2 - 1, x + DIAMOND / 2 + 1)
        return out

    def _hold(self, lane, slot, first, last, name):
        top = lane.band_top(slot)
        x1, x2 = self.x(first), self.x(last)
        out = [f'<rect class="hold" x="{x1:.1f}" y="{top}" width="{max(1.0, x2 - x1):.1f}" height="{BAND - 2}" '
               f'fill="{COLOURS["hold"]}"><title>holds {esc(name)}</title></rect>']
        label_w = width(name, 9)
        if x2 - x1 >= label_w + 6 and self.rows.free((lane.key, slot), x1 + 2, x1 + 4 + label_w):
            self.rows.take((lane.key, slot), x1 + 2, x1 + 4 + label_w)
            out.append(_text(x1 + 3, top + 8.5, name, "label hold-label", size=9, fill=COLOURS["hold-text"]))
        return out

    def _labels(self):
        """Places the labels gathered, most telling first; those that find
        no free room are left out."""
        out = []
        timeline = self.timeline
        candidates = list(self._pending)
        for lane in self.lanes.values():
            if lane.key == "folded":
                continue
            doings = timeline.doings.get(lane.key, ())
            for i in range(0, len(doings), 4):
                step, label, style, rank = doings[i:i + 4]
                colour = {ERROR: COLOURS["error"], LOST: COLOURS["wake"]}.get(style, COLOURS["doing"])
                candidates.append((rank, step, lane, timeline.labels.texts[label], colour, "doing", step))
        candidates.sort(key=lambda c: (c[0], c[1]))
        left, right = self.x0, self.plot_end + self.gap - 4
        said = set()  # (lane, step) of the events whose labels are placed
        for rank, step, lane, text, colour, kind, last in candidates:
            w = width(text, SMALL)
            x = self.x(step)
            above, below = lane.y + 2, lane.below_top()
            if kind == "wait" and (lane.key, step) in said:
                continue  # the event that began the wait says what it waits on
            if kind == "wait":  # anywhere along the wait, as early as it fits
                at = self.rows.first_free((lane.key, "above"), x + 3, self.x(last) - 3, w)
                spots = [((lane.key, "above"), at, at + w, above)] if at is not None else []
            else:  # beside the event's moment, above the bar, else below it
                near = LABEL_SPACE + 1.5  # clear of a line drawn through the event's moment
                spots = [((lane.key, "above"), x + near, x + near + w, above),
                         ((lane.key, "above"), x - near - w, x - near, above),
                         ((lane.key, "below"), x + near, x + near + w, below),
                         ((lane.key, "below"), x - near - w, x - near, below)]
            spots = [s for s in spots if s[1] >= left and s[2] <= right]
            spot = self.rows.place([(row, x1 - LABEL_SPACE, x2 + LABEL_SPACE, y) for row, x1, x2, y in spots])
            if spot is not None:
                said.add((lane.key, step))
                css = "label doing" if kind == "doing" else "label wait"
                out.append(_text(spot[1] + LABEL_SPACE, spot[3] + SMALL, text, css, size=SMALL, fill=colour))
        return out

    def _arrows(self):
        """The hand-off and wake arrows, and what the labels must keep
        clear of: each arrow's shaft and head in every row it crosses."""
        out = ['<g class="arrows">']
        drawn = set()
        arrows = self.timeline.arrows
        lanes = self.lanes
        order = list(lanes)
        for i in range(0, len(arrows), 4):
            kind, source, target, step = arrows[i:i + 4]
            if source not in lanes or target not in lanes or source == target:
                continue
            at = round(self.x(step))
            if (kind, source, target, at) in drawn:
                continue
            drawn.add((kind, source, target, at))
            name = "hand-off" if kind == HAND_OFF else "wake"
            colour = COLOURS[name]
            x = self.x(step)
            y1 = lanes[source].centre
            down = lanes[target].y > lanes[source].y
            tip = lanes[target].bar_top if down else lanes[target].bar_top + BAR
            base = tip - 7 if down else tip + 7
            out.append(f'<g class="arrow {name}"><line x1="{x:.1f}" y1="{y1}" x2="{x:.1f}" y2="{base}" '
                       f'stroke="{colour}" stroke-width="1.5"/><circle cx="{x:.1f}" cy="{y1}" r="2.5" fill="{colour}"/>'
                       f'<path class="arrowhead" d="M{x:.1f},{tip} L{x - 4:.1f},{base} L{x + 4:.1f},{base} z" '
                       f'fill="{colour}"/></g>')
            # The rows the arrow crosses: those of the lanes between, and of
            # its two lanes those on its side of the bar.
            first, last = sorted((order.index(source), order.index(target)))
            crossed = [row for key in order[first + 1:last] for row in lanes[key].rows()]
            top, bottom = (lanes[source], lanes[target]) if down else (lanes[target], lanes[source])
            crossed += top.rows_below() + bottom.rows_above()
            for row in crossed:
                self.rows.take(row, x - 4.5, x + 4.5)
        out.append('</g>')
        return out

    def _error_lines(self):
        """A red line across every lane where a fatal error ended the
        process."""
        out = []
        for step, _, _, _ in self.timeline.errors:
            x = self.x(step)
            out.append(f'<line class="error-line" x1="{x:.1f}" y1="{self.top}" x2="{x:.1f}" y2="{self.bottom}" '
                       f'stroke="{COLOURS["error"]}" stroke-width="1.5" stroke-dasharray="4,3"/>')
            for lane in self.lanes.values():
                for row in lane.rows():
                    self.rows.take(row, x - 1, x + 1)
        return out

    def _folded_lane(self, lane):
        spans = []
        for number in self.hidden:
            marks = self.timeline.marks.get(number, ())
            spans += [(marks[i + 1], marks[i + 2]) for i in range(0, len(marks), 4) if marks[i] == 0]
        spans.sort()
        out = ['<g class="lane" data-lane="folded">']
        start = end = None
        for first, last in spans + [(None, None)]:
            if start is not None and (first is None or (first - end) * self.step_w >= 1):
                out.append(f'<rect x="{self.x(start):.1f}" y="{lane.y + 8}" '
                           f'width="{max(1.0, (end - start) * self.step_w):.1f}" height="{FOLDED_LANE - 16}" '
                           f'fill="{COLOURS["running"]}" opacity="0.6"/>')
                start = None
            if first is not None:
                if start is None:
                    start, end = first, last
                else:
                    end = max(end, last)
        out += self._deviation_marks(lane, self.hidden)
        out.append('</g>')
        return out

    def _cycles(self):
        """Each deadlock, drawn as its cycle after the last step: from each
        thread's lane an arrow to the lane of the holder of the lock it
        waits for, labelled with that lock."""
        out = []
        cx = self.plot_end + 8
        lanes = self.lanes
        horizontals = []  # (y, x from, x to) of the arrows drawn, which a label must not cover
        placed = []
        for _, member, holder, offset, _ in self.edges:
            horizontals += [(lanes[member.number].centre - 4, cx, cx + offset),
                            (lanes[holder.number].centre + 4, cx, cx + offset)]
        for number, (index, member, holder, offset, label) in enumerate(self.edges):
            if number == 0 or self.edges[number - 1][0] != index:
                out.append(f'<g class="cycle" data-cycle="{index}">')
            bx = cx + offset
            y1 = lanes[member.number].centre - 4
            y2 = lanes[holder.number].centre + 4
            turn = 4 if y2 > y1 else -4
            out.append(f'<path d="M{cx:.1f},{y1} H{bx - 4:.1f} Q{bx:.1f},{y1} {bx:.1f},{y1 + turn} '
                       f'V{y2 - turn} Q{bx:.1f},{y2} {bx - 4:.1f},{y2} H{cx + 7:.1f}" fill="none" '
                       f'stroke="{COLOURS["cycle"]}" stroke-width="2"><title>waits for {esc(label)}</title></path>'
                       f'<path class="arrowhead" d="M{cx:.1f},{y2} L{cx + 7:.1f},{y2 - 4} L{cx + 7:.1f},{y2 + 4} z" '
                       f'fill="{COLOURS["cycle"]}"/>')
            box = self._cycle_label_box(bx + 4, width(label, SMALL), y1, y2, horizontals, placed)
            placed.append(box)
            out.append(_text(box[0], box[3] - 2, label, "label cycle-label", size=SMALL, fill=COLOURS["cycle"]))
            if number == len(self.edges) - 1 or self.edges[number + 1][0] != index:
                out.append('</g>')
        return out

    @staticmethod
    def _cycle_label_box(x, w, y1, y2, horizontals, placed):
        """Where an arrow of a cycle gets its label: right of its vertical,
        as near its middle as covers no arrow drawn nor other label."""
        low, high = sorted((y1, y2))
        middle = (low + high) / 2
        for shift in range(0, int(high - low) + 60, 2):
            for y in (middle + shift, middle - shift):
                box = (x, y - SMALL + 1, x + w, y + 2)
                if (all(not (box[0] < x2 and x1 < box[2] and box[1] < hy + 2 and hy - 2 < box[3])
                        for hy, x1, x2 in horizontals) and all(not _overlap(box, other) for other in placed)):
                    return box
        return box

    def _finals(self):
        out = []
        x = self.plot_end + self.gap
        for lane in self.lanes.values():
            lines = lane.final_lines
            first = lane.y + (lane.height - LINE * len(lines)) / 2 + LINE - 3
            for i, line in enumerate(lines):
                out.append(_text(x, first + LINE * i, line, "final", size=FINAL_FONT))
        return out

    def _caption_lines(self):
        out = []
        y = self.bottom + 10 + 12
        for line, colour in self.captions:
            out.append(_text(MARGIN, y, line, "caption", fill=colour))
            y += 16
        return out


def _tick_every(step_w, room):
    """The fewest steps, 1, 2 or 5 times a power of ten, that are at least
    room pixels wide."""
    multiplier = 1
    while True:
        for base in (1, 2, 5):
            if base * multiplier * step_w >= room:
                return base * multiplier
        multiplier *= 10


def _overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def _wait_line(kind, x1, y, x2):
    colour = COLOURS[kind]
    dash = {"ready": "2,3", "blocked": "", "sleeping": "6,2", "waiting_all": "1,2"}[kind]
    thick = {"ready": 2, "blocked": 6, "sleeping": 6, "waiting_all": 4}[kind]
    return (f'<line class="{kind}" x1="{x1:.1f}" y1="{y}" x2="{x2:.1f}" y2="{y}" stroke="{colour}" '
            f'stroke-width="{thick}"' + (f' stroke-dasharray="{dash}"' if dash else "") + '/>')


def _cross(x, y, title=True):
    """A lost signal: a cross in a white disc, over the signaller's turn
    (saying what it means, but in the legend)."""
    colour = COLOURS["wake"]
    said = f"<title>{esc(LOST_SIGNAL)}</title>" if title else ""
    return (f'<g class="lost">{said}<circle cx="{x:.1f}" cy="{y}" r="5" fill="white" stroke="{colour}" stroke-width="1.5"/>'
            f'<path d="M{x - 2.5:.1f},{y - 2.5} L{x + 2.5:.1f},{y + 2.5} M{x - 2.5:.1f},{y + 2.5} '
            f'L{x + 2.5:.1f},{y - 2.5}" stroke="{colour}" stroke-width="1.5"/></g>')


def _error_mark(x, y):
    """A fatal error: an exclamation mark in a red disc."""
    colour = COLOURS["error"]
    return (f'<g class="error"><circle cx="{x:.1f}" cy="{y}" r="6" fill="{colour}"/>'
            f'<path d="M{x:.1f},{y - 3.5} V{y + 1}" stroke="white" stroke-width="1.8"/>'
            f'<circle cx="{x:.1f}" cy="{y + 3.2}" r="1" fill="white"/></g>')


def _deviation_mark(x, y, words):
    """A deviation: a diamond on the top edge of a bar, words its tooltip
    (escaped)."""
    colour = COLOURS["deviation"]
    half = DIAMOND / 2
    return (f'<path class="deviation" d="M{x:.1f},{y - 5} L{x + half:.1f},{y} L{x:.1f},{y + 5} L{x - half:.1f},{y} z" '
            f'fill="{colour}" stroke="white" stroke-width="1"><title>{words}</title></path>')


def _legend_mark(kind, x, y):
    if kind == "running":
        return f'<rect x="{x}" y="{y - 7}" width="22" height="14" rx="2" fill="{COLOURS["running"]}"/>'
    if kind in WAITS:
        return _wait_line(kind, x, y, x + 22)
    if kind == "hold":
        return f'<rect x="{x}" y="{y - 5}" width="22" height="10" fill="{COLOURS["hold"]}"/>'
    if kind in ("hand-off", "wake"):
        colour = COLOURS[kind]
        return (f'<g class="arrow {kind}"><line x1="{x + 2}" y1="{y}" x2="{x + 15}" y2="{y}" stroke="{colour}" '
                f'stroke-width="1.5"/><circle cx="{x + 2}" cy="{y}" r="2.5" fill="{colour}"/>'
                f'<path class="arrowhead" d="M{x + 22},{y} L{x + 15},{y - 4} L{x + 15},{y + 4} z" fill="{colour}"/></g>')
    if kind == "lost":
        return _cross(x + 11, y, title=False)
    return _error_mark(x + 11, y)
