"""velkthread-view html, and the timeline pictures, in a real browser
(Debian's chromium-headless-shell, driven through the DevTools protocol:
browser.py): the state each page shows at chosen steps of four runs,
against the state worked out by hand from the scheduling rules; the step
control (keys, buttons, slider, clicks, the address); the page's content
kept as text and its offline working; and the layout, of the pages at
windows of 1,024 x 640 (a projector's), 1,280 x 800 and 1,600 x 1,000 and
of the pictures at the last two: no text that covers another text or an
arrowhead, none cut off, no column out of view; in a page, a timeline that
never scrolls sideways and shows whole lanes.

Every case is skipped, saying why, where the browser is missing.

Usage: page_test.py --bin DIR --scenarios DIR [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import unittest

from browser import Browser, find_browser
from crafted import Crafted, library_vocabulary
from support import arguments, run_tests, without_asan_notice

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAMS = os.path.join(SCENARIOS, "view_programs")
BROWSER = find_browser()
WINDOWS = ((1280, 800), (1600, 1000))
PAGE_WINDOWS = ((1024, 640),) + WINDOWS

# What the page shows, read from it as a person reads it: each line of the
# state, the table of contexts, the end, the step and its event.
SHOWN = """(() => {
  const text = (e) => e ? e.textContent : null;
  const after = (p) => p.textContent.slice(p.querySelector('.name').textContent.length + 2);
  const field = (f) => [...document.querySelectorAll(`#state-body p[data-field="${f}"]`)];
  return {
    position: text(document.getElementById('position')),
    event: text(document.getElementById('event')),
    running: field('running').map(after)[0],
    ready: field('ready').map(after)[0],
    locks: Object.fromEntries(field('lock').map(p => [p.dataset.key, after(p)])),
    conditions: Object.fromEntries(field('condition').map(p => [p.dataset.key, after(p)])),
    contexts: [...document.querySelectorAll('table.contexts tr')].map(r => [...r.cells].map(c => c.textContent)),
    printed: field('printed').map(p => p.textContent)[0],
    end: [...document.querySelectorAll('.end p')].map(p => p.textContent),
    address: location.hash,
  };
})()"""

# Every text a person sees, with its box: in the page, each run of text
# (Range rects of text nodes) fully inside the part of the page that shows
# it; in the timeline, each <text>, each arrowhead and each deviation's
# mark. Then what is wrong: two that overlap, one cut off (at a side; a
# picture's text also at the top or the bottom of a box that scrolls it), a
# part of the page wider than its box.
LAYOUT = """(() => {
  const problems = [];
  const width = document.documentElement.clientWidth;
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
                            Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
                             r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  const where = (node) => {
    let e = node.nodeType === 1 ? node : node.parentElement;
    return (e.id ? '#' + e.id : e.tagName) + ' ' + (node.textContent || '').slice(0, 40);
  };
  // The visible box of an element: its own, clipped by each scrolling
  // ancestor and the window.
  const visible = (e) => {
    let box = {left: 0, top: 0, right: width, bottom: document.documentElement.clientHeight};
    for (let a = e.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
        const r = a.getBoundingClientRect();
        box = {left: Math.max(box.left, r.left + a.clientLeft), top: Math.max(box.top, r.top + a.clientTop),
               right: Math.min(box.right, r.left + a.clientLeft + a.clientWidth),
               bottom: Math.min(box.bottom, r.top + a.clientTop + a.clientHeight)};
      }
    }
    return box;
  };
  const scrolls = (e) => {
    for (let a = e.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') return true;
    }
    return false;
  };
  const boxes = [];
  const walker = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || node.parentElement.closest('svg, script')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = visible(node.parentElement);
    for (const r of range.getClientRects()) {
      if (r.width < 0.5) continue;
      if (inside(r, box)) boxes.push({r, what: where(node)});
      else if (r.right > box.left && r.left < box.right && r.bottom > box.top && r.top < box.bottom &&
               (r.left < box.left - 0.5 || r.right > box.right + 0.5) &&
               !(r.top < box.top || r.bottom > box.bottom)) {
        problems.push('cut at a side: ' + where(node));
      }
    }
  }
  for (const svg of document.querySelectorAll('svg')) {
    const frame = svg.getBoundingClientRect();
    const shown = visible(svg);
    for (const e of svg.querySelectorAll('text, .arrowhead, .deviation')) {
      const r = e.getBoundingClientRect();
      if (!inside(r, frame)) problems.push('outside its picture: ' + where(e));
      if (inside(r, shown)) boxes.push({r, what: 'svg ' + where(e), head: e.tagName !== 'text'});
      else if (r.right > shown.left && r.left < shown.right && r.bottom > shown.top && r.top < shown.bottom) {
        if (r.left < shown.left - 0.5 || r.right > shown.right + 0.5) problems.push('cut at a side: svg ' + where(e));
        else if (scrolls(svg)) problems.push('cut at the top or bottom: svg ' + where(e));
      }
    }
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      if (boxes[i].head && boxes[j].head) continue; // arrowheads may meet
      if (overlap(boxes[i].r, boxes[j].r)) problems.push('overlap: ' + boxes[i].what + ' | ' + boxes[j].what);
    }
  }
  for (const e of document.querySelectorAll('body, body *')) {
    const style = getComputedStyle(e);
    if (e.closest('svg')) continue;
    if (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1) {
      problems.push('wider than its box: ' + where(e) + ` (${e.scrollWidth} > ${e.clientWidth})`);
    }
  }
  if (document.documentElement.scrollWidth > width) problems.push('the page is wider than the window');
  return {problems, texts: boxes.length};
})()"""


# The timeline of a page, as the window shows it: how wide it is and what
# it would scroll to; the lanes in view, and the names among them wholly in
# view; where its box ends, in the picture's units, beside the picture's
# lane edges (the whole picture's end where it shows every lane), and how
# many lanes it shows whole (to a pixel, which rounding may take).
TIMELINE = """(() => {
  const box = document.getElementById('timeline');
  const svg = box.querySelector('svg');
  const shown = box.getBoundingClientRect();
  const picture = svg.getBoundingClientRect();
  const scale = picture.width / svg.viewBox.baseVal.width;
  const edges = svg.dataset.lanes.split(' ').map(Number);
  const end = shown.top + box.clientTop + box.clientHeight;
  const lanes = [], names = [];
  let whole = 0;
  const named = [...svg.querySelectorAll('text.lane-name')];
  for (let i = 0; i + 1 < edges.length; i++) {
    if (picture.top + edges[i + 1] * scale <= end + 1) whole++;
    if (picture.top + edges[i] * scale >= end - 1) continue; // a pixel's rounding
    lanes.push(named[i].textContent);
    const r = named[i].getBoundingClientRect();
    if (r.left >= shown.left && r.right <= shown.left + box.clientWidth && r.top >= shown.top && r.bottom <= end) {
      names.push(named[i].textContent);
    }
  }
  const bottom = whole === edges.length - 1 ? edges[edges.length - 1] : Math.round((end - picture.top) / scale);
  return {scrollWidth: box.scrollWidth, clientWidth: box.clientWidth, lanes, names, whole, bottom,
          edges: edges.map(Math.round)};
})()"""


def run_view(*words):
    result = subprocess.run([sys.executable, VIEW, *words], capture_output=True, text=True, check=False)
    if result.returncode != 0 or without_asan_notice(result.stderr):
        raise AssertionError(f"velkthread-view {' '.join(words)} failed ({result.returncode}): {result.stderr}")
    return result.stdout


@unittest.skipIf(BROWSER is None, "chromium-headless-shell is not installed (Debian: chromium-headless-shell)")
class PageTests(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.browser = Browser(BROWSER)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.folder.cleanup()

    def page(self, name, *command, schedule=None):
        """The page of a run of command (under the schedule given), written
        once."""
        path = os.path.join(self.folder.name, name + ".html")
        if not os.path.exists(path):
            run_view("html", *(["--schedule", schedule] if schedule else []), "--to", path, "--", *command)
        return "file://" + path

    def open(self, url):
        """Opens a page and checks that its script ran to its end."""
        self.browser.open(url)
        ready = self.browser.evaluate("document.documentElement.dataset.ready === 'true'")
        self.assertEqual((ready, self.browser.exceptions()), (True, []), url)

    def shown(self, url):
        self.open(url)
        return self.browser.evaluate(SHOWN)

    def check_steps(self, url, cases):
        """cases: {step (a number or "end"): the whole state expected}."""
        for step, expected in cases.items():
            with self.subTest(step=step):
                shown = self.shown(f"{url}#step={step}")
                self.assertEqual({key: shown[key] for key in expected}, expected)
                self.assertEqual(set(expected), set(shown) - {"address"}, "a case names every part of the state")

    def test_page_deadlock(self):
        """deadlock: each thread takes one lock, yields and blocks on the
        other's. The events, from the rules: 1 init, 2 and 3 lock init (A,
        then B), 4 and 5 create AB and BA (ready in that order), 6 waitall
        (main leaves the processor on no queue), 7 run AB (the head), 8 AB
        takes A, 9 AB yields (to the tail: BA, AB), 10 run BA, 11 BA takes
        B, 12 BA yields (AB, BA), 13 run AB, 14 AB blocks on B (BA holds
        it; the ready queue is BA), 15 run BA, 16 BA blocks on A, 17 nothing
        ready: run main, 18 waitall returns -1, 19 exit. Lines printed: each
        trace line with its event, the program's own with the event whose
        pieces follow them (25 in all)."""
        ab, ba = "threadLockAB(0)", "threadLockBA(1)"
        self.check_steps(self.page("deadlock", os.path.join(BIN, "deadlock")), {
            9: {"position": "step 9 of 19", "event": f"{ab} (yield): {ab} yields: to the back of the ready queue",
                "running": "the scheduler", "ready": f"{ba}, {ab}",
                "locks": {"A": f"held by {ab}", "B": "free"}, "conditions": {},
                "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", "running"],
                             [ab, "ready; holds A"], [ba, "ready, has not run yet"]],
                "printed": "12 of 25 lines", "end": []},
            14: {"position": "step 14 of 19", "event": f"{ab} (block): lock B is held by {ba}: {ab} waits",
                 "running": "the scheduler", "ready": ba,
                 "locks": {"A": f"held by {ab}", "B": f"held by {ba}; waiting, oldest first: {ab}"},
                 "conditions": {},
                 "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", "running"],
                              [ab, "blocked in thread_lock on lock B; holds A"], [ba, "ready; holds B"]],
                 "printed": "20 of 25 lines", "end": []},
            "end": {"position": "step 19 of 19", "event": "the main thread (exit)",
                    "running": "the main thread", "ready": "empty",
                    "locks": {"A": f"held by {ab}; waiting, oldest first: {ba}",
                              "B": f"held by {ba}; waiting, oldest first: {ab}"},
                    "conditions": {},
                    "contexts": [["the main thread", "running"], ["the scheduler", "switched to the main thread"],
                                 [ab, "blocked in thread_lock on lock B; holds A"],
                                 [ba, "blocked in thread_lock on lock A; holds B"]],
                    "printed": "25 of 25 lines",
                    "end": ["unfinished threads: 2 (running or ready: none)",
                            f"{ab} is blocked in thread_lock on lock B, which {ba} holds; {ba} is itself blocked on "
                            "lock A.",
                            f"{ba} is blocked in thread_lock on lock A, which {ab} holds; {ab} is itself blocked on "
                            "lock B.",
                            f"{ab} holds A and waits for B; {ba} holds B and waits for A: a deadlock. None of them can "
                            "go on, since only a lock's holder releases it."]},
        })

    def test_page_cond_wake(self):
        """cond_wake: five threads sleep on condWait; a sixth signals it
        five times. The events: 1 init, 2 lock init, 3 cond init, 4 to 9
        create threadOne(0) to (4) and threadTwo(5), 10 waitall, then for
        each sleeper a run, take, release and sleep (11 to 30, so at 30 all
        five sleep, oldest first, and threadTwo(5) is the only one ready),
        31 run threadTwo(5), 32 it takes lockCond, 33 its signal wakes the
        oldest sleeper, threadOne(0), onto the ready queue, 34 it releases
        the lock, 35 it yields behind threadOne(0). Lines: 16 up to the
        scheduler's first (init, the six creates, waitall, THREAD_WASH),
        three for the first sleeper's take and release, four for each other
        (with the back in wash before it): 35 at step 30; then back in wash
        and THREAD_LOCK (37), the two of the release and THREAD_YIELD (40)."""
        one = [f"threadOne({i})" for i in range(5)]
        two = "threadTwo(5)"
        output = subprocess.run([os.path.join(BIN, "cond_wake")], capture_output=True, text=True, check=True).stdout
        total = len(output.splitlines())
        asleep = "asleep in thread_wait on condition condWait"
        self.check_steps(self.page("cond_wake", os.path.join(BIN, "cond_wake")), {
            30: {"position": "step 30 of 86", "event": f"{one[4]} (sleep): {one[4]} sleeps on condition condWait",
                 "running": "the scheduler", "ready": two, "locks": {"lockCond": "free"},
                 "conditions": {"condWait": "asleep, oldest first: " + ", ".join(one)},
                 "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", "running"]]
                             + [[name, asleep] for name in one] + [[two, "ready, has not run yet"]],
                 "printed": f"35 of {total} lines", "end": []},
            33: {"position": "step 33 of 86", "event": f"{two} (signal): signal on condition condWait wakes {one[0]}",
                 "running": two, "ready": one[0], "locks": {"lockCond": f"held by {two}"},
                 "conditions": {"condWait": "asleep, oldest first: " + ", ".join(one[1:])},
                 "contexts": [["the main thread", "waiting in thread_waitall"],
                              ["the scheduler", f"switched to {two}"], [one[0], "ready"]]
                             + [[name, asleep] for name in one[1:]] + [[two, "running; holds lockCond"]],
                 "printed": f"37 of {total} lines", "end": []},
            35: {"position": "step 35 of 86", "event": f"{two} (yield): {two} yields: to the back of the ready queue",
                 "running": "the scheduler", "ready": f"{one[0]}, {two}", "locks": {"lockCond": "free"},
                 "conditions": {"condWait": "asleep, oldest first: " + ", ".join(one[1:])},
                 "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", "running"],
                              [one[0], "ready"]] + [[name, asleep] for name in one[1:]] + [[two, "ready"]],
                 "printed": f"40 of {total} lines", "end": []},
            "end": {"position": "step 86 of 86", "event": "the main thread (exit)", "running": "the main thread",
                    "ready": "empty", "locks": {"lockCond": "free"}, "conditions": {"condWait": "nobody asleep"},
                    "contexts": [["the main thread", "running"], ["the scheduler", "switched to the main thread"]]
                                + [[name, "finished"] for name in one + [two]],
                    "printed": f"{total} of {total} lines", "end": ["every thread finished; no lock is held"]},
        })

    def test_page_lock_handoff(self):
        """lock_handoff: threadOne(0) takes lockCond and yields holding it;
        the four threadTwo block on it in creation order; each release hands
        it to the oldest waiter. The events: 1 init, 2 lock init, 3 to 7
        create, 8 waitall, 9 run threadOne(0), 10 take, 11 yield (to the
        tail, behind the four), 12 to 19 each threadTwo runs and blocks, so
        at 19 the waiters are threadTwo(1) to (4), oldest first, and only
        threadOne(0) is ready; 20 run threadOne(0), 21 its release hands the
        lock to threadTwo(1), which is ready and the holder before it runs;
        then each returns and is freed and the next runs, and at 40 nothing
        is ready: main runs, every thread finished, the lock free."""
        one, two = "threadOne(0)", [f"threadTwo({i})" for i in range(1, 5)]
        blocked = "blocked in thread_lock on lock lockCond"
        self.check_steps(self.page("lock_handoff", os.path.join(BIN, "lock_handoff")), {
            19: {"position": "step 19 of 42", "event": f"{two[3]} (block): lock lockCond is held by {one}: {two[3]} "
                                                       "waits",
                 "running": "the scheduler", "ready": one,
                 "locks": {"lockCond": f"held by {one}; waiting, oldest first: " + ", ".join(two)}, "conditions": {},
                 "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", "running"],
                              [one, "ready; holds lockCond"]] + [[name, blocked] for name in two],
                 "printed": "29 of 95 lines", "end": []},
            21: {"position": "step 21 of 42", "event": f"{one} (hand-off): {one}'s release hands lockCond to "
                                                       f"{two[0]}, now ready",
                 "running": one, "ready": two[0],
                 "locks": {"lockCond": f"held by {two[0]}; waiting, oldest first: " + ", ".join(two[1:])},
                 "conditions": {},
                 "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", f"switched to {one}"],
                              [one, "running"], [two[0], "ready; holds lockCond"]] + [[n, blocked] for n in two[1:]],
                 "printed": "37 of 95 lines", "end": []},
            40: {"position": "step 40 of 42", "event": "the scheduler (run): nothing ready: back to the main thread",
                 "running": "the main thread", "ready": "empty", "locks": {"lockCond": "free"}, "conditions": {},
                 "contexts": [["the main thread", "running"], ["the scheduler", "switched to the main thread"]]
                             + [[name, "finished"] for name in [one] + two],
                 "printed": "95 of 95 lines", "end": []},
        })

    def test_page_misuse(self):
        """A thread that locks a lock it holds: 1 init, 2 lock init, 3
        create, 4 waitall, 5 run, 6 take L, 7 the error (the process ends
        with status 1), 8 exit. The state is as the process left it."""
        thread = "lock_twice(0)"
        url = self.page("double_lock", os.path.join(SCENARIOS, "lock_scenarios"), "double_lock")
        contexts = [["the main thread", "waiting in thread_waitall"], ["the scheduler", f"switched to {thread}"],
                    [thread, "running; holds L"]]
        self.check_steps(url, {
            7: {"position": "step 7 of 8", "event": f"{thread} (error): {thread} misuses the library: the process "
                                                    "ends, status 1",
                "running": thread, "ready": "empty", "locks": {"L": f"held by {thread}"}, "conditions": {},
                "contexts": contexts, "printed": "8 of 8 lines", "end": []},
            "end": {"position": "step 8 of 8", "event": f"{thread} (exit)", "running": thread, "ready": "empty",
                    "locks": {"L": f"held by {thread}"}, "conditions": {}, "contexts": contexts,
                    "printed": "8 of 8 lines",
                    "end": [f"unfinished threads: 1 (running or ready: {thread})",
                            "the main thread waits in thread_waitall: the scheduler resumes it once nothing is ready.",
                            "the program ended: its exit status was 1"]},
        })

    def test_page_deviations(self):
        """alice_and_bob under preempt:0,0,1,0,1, which leaves first-in
        first-out order twice. The events: 1 init, 2 lock init, 3 create
        alice(0) and 4 its switch point (it goes on: choice 1), 5 create
        bob(0), 6 switch point (choice 2), 7 waitall, 8 the pick between
        alice(0) and bob(0) (choice 3: position 1, bob), 9 run bob(0), 10 it
        takes tally_lock, 11 switch point (choice 4), 12 its release, 13
        switch point (choice 5: set aside), 14 set aside: behind alice(0)
        on the ready queue; 15 pick (choice 6, past the list: alice), 16 to
        22 alice(0) runs, takes, goes on, releases, goes on, returns and is
        freed, 23 the pick of bob(0) alone, 24 to 26 bob(0) runs, returns
        and is freed, 27 nothing ready: run main, 28 waitall returns 0, 29
        exit. Lines: 7 before the scheduler's THREAD_WASH, 12 by the set
        aside, 23 in all. The page says the schedule at the top, and the
        timeline marks both deviations on bob(0)'s lane, saying each, and
        lists them under the lanes."""
        a, b = "alice(0)", "bob(0)"
        url = self.page("alice_and_bob", PROGRAMS, "alice_and_bob", schedule="preempt:0,0,1,0,1")
        main_waits = ["the main thread", "waiting in thread_waitall"]
        self.check_steps(url, {
            8: {"position": "step 8 of 29", "event": f"the scheduler (pick): the scheduler ran {b}, not the oldest "
                                                     f"ready, {a}",
                "running": "the scheduler", "ready": f"{a}, {b}", "locks": {"tally_lock": "free"}, "conditions": {},
                "contexts": [main_waits, ["the scheduler", "running"], [a, "ready, has not run yet"],
                             [b, "ready, has not run yet"]],
                "printed": "7 of 23 lines", "end": []},
            14: {"position": "step 14 of 29", "event": f"{b} (set aside): {b} set aside after thread_unlock",
                 "running": "the scheduler", "ready": f"{a}, {b}", "locks": {"tally_lock": "free"}, "conditions": {},
                 "contexts": [main_waits, ["the scheduler", "running"], [a, "ready, has not run yet"], [b, "ready"]],
                 "printed": "12 of 23 lines", "end": []},
            "end": {"position": "step 29 of 29", "event": "the main thread (exit)", "running": "the main thread",
                    "ready": "empty", "locks": {"tally_lock": "free"}, "conditions": {},
                    "contexts": [["the main thread", "running"], ["the scheduler", "switched to the main thread"],
                                 [a, "finished"], [b, "finished"]],
                    "printed": "23 of 23 lines", "end": ["every thread finished; no lock is held"]},
        })
        found = self.browser.evaluate("""(() => ({
            schedule: document.getElementById('schedule').textContent,
            marks: [...document.querySelectorAll('svg path.deviation')].map(
                p => [p.closest('g.lane').dataset.lane, p.textContent]),
            captions: [...document.querySelectorAll('svg text.caption')].map(t => t.textContent)}))()""")
        self.assertEqual(found, {
            "schedule": "schedule: VELKTHREAD_SCHEDULE=preempt:0,0,1,0,1",
            "marks": [["3", f"choice 3: the scheduler ran {b}, not the oldest ready, {a}"],
                      ["3", f"choice 5: {b} set aside after thread_unlock"]],
            "captions": ["Where the run left first-in first-out order (2 deviations, each a diamond on the timeline):",
                         f"step 8, choice 3: the scheduler ran {b}, not the oldest ready, {a}",
                         f"step 14, choice 5: {b} set aside after thread_unlock"]})

    def test_page_controls(self):
        """Each control moves to the step it should, and the address
        follows: the arrow keys one step (the slider focused too), Home and
        End, the buttons, a click on a line of the output, a click on the
        timeline; an address edited by hand is followed."""
        browser = self.browser
        url = self.page("deadlock", os.path.join(BIN, "deadlock"))
        self.open(url + "#step=9")

        def step():
            return browser.evaluate("document.getElementById('position').textContent + ' ' + location.hash")

        keys = {"ArrowRight": ("ArrowRight", 39), "ArrowLeft": ("ArrowLeft", 37), "Home": ("Home", 36),
                "End": ("End", 35)}
        for key, expected in (("ArrowRight", "step 10 of 19 #step=10"), ("ArrowRight", "step 11 of 19 #step=11"),
                              ("ArrowLeft", "step 10 of 19 #step=10"), ("End", "step 19 of 19 #step=end"),
                              ("ArrowRight", "step 19 of 19 #step=end"), ("Home", "step 1 of 19 #step=1"),
                              ("ArrowLeft", "step 1 of 19 #step=1")):
            browser.key(key, *keys[key])
            self.assertEqual(step(), expected, key)
        browser.evaluate("document.getElementById('slider').focus()")
        browser.key("ArrowRight", *keys["ArrowRight"])
        self.assertEqual(step(), "step 2 of 19 #step=2", "the slider focused moves one step too")
        for button, expected in (("next", "step 3 of 19 #step=3"), ("last", "step 19 of 19 #step=end"),
                                 ("previous", "step 18 of 19 #step=18"), ("first", "step 1 of 19 #step=1")):
            browser.evaluate(f"document.getElementById('{button}').click()")
            self.assertEqual(step(), expected, button)
        # The line "THREAD_LOCK: already held" of threadLockAB(0) is printed at step 14.
        box = browser.evaluate("(() => { const row = [...document.querySelectorAll('.line')].find(r => "
                               "r.textContent.startsWith('THREAD_LOCK: already held'));"
                               "row.scrollIntoView(); const r = row.getBoundingClientRect();"
                               "return [r.left + 5, r.top + r.height / 2]; })()")
        browser.click(*box)
        self.assertEqual(step(), "step 14 of 19 #step=14", "a click on a line")
        point = browser.evaluate("(() => { const svg = document.querySelector('#timeline svg');"
                                 "const m = svg.getScreenCTM(); const x = Number(svg.dataset.x0) + "
                                 "7 * Number(svg.dataset.stepWidth);"
                                 "const y = Number(svg.dataset.top) + 10;"
                                 "return [m.a * x + m.e, m.d * y + m.f]; })()")
        browser.click(*point)
        self.assertEqual(step(), "step 7 of 19 #step=7", "a click on the timeline")
        browser.evaluate("location.hash = '#step=16'")
        browser.evaluate("new Promise(r => setTimeout(r, 50))")
        self.assertEqual(step(), "step 16 of 19 #step=16", "an address edited")
        self.assertEqual(browser.evaluate("document.querySelector('#state-body p[data-field=running]').textContent"),
                         "Running: the scheduler")

    def test_page_content_is_text(self):
        """What a program prints and what a log names are shown as text,
        never run or read as markup; the page asks for nothing but itself,
        and says so in its content security policy."""
        browser = self.browser
        url = self.page("markup", PROGRAMS, "markup")
        self.open(url)
        found = browser.evaluate("""(() => ({
            title: document.title, scripts: document.scripts.length, images: document.images.length,
            line: [...document.querySelectorAll('.line .text')].map(t => t.textContent)[2],
            policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content}))()""")
        self.assertEqual(found["title"], "view_programs markup: a velkthread run")
        self.assertEqual((found["scripts"], found["images"]), (2, 0))
        self.assertEqual(found["line"], "</script><script>document.title='owned'</script><img src=x "
                                        "onerror=alert(1)>&amp;")
        self.assertTrue(found["policy"].startswith("default-src 'none'; style-src 'sha256-"), found["policy"])
        self.assertEqual(browser.requests(), [url])

    def test_names_are_text(self):
        """A log is untrusted: a lock whose address reads as markup, which no
        variable holds, is named by it ("at ADDRESS"), as text, in the state and in the timeline's words on how the
        main thread was left, and nothing of it runs."""
        markup = "</svg></script><script>document.title='owned'</script><b>bold</b>"
        log = Crafted(library_vocabulary([os.path.join(BIN, "yield_loop"), "0"]))
        log.turn("B", 1)
        log.event("init", 1, trace="THREAD_INIT\nCONTEXT_ALLOC\n")
        log.event("lock init", 1, lock=markup)
        log.event("take", 1, lock=markup, trace="THREAD_LOCK: lock aquired\n")
        log.event("exit", 1)
        path, output = os.path.join(self.folder.name, "named.json"), os.path.join(self.folder.name, "named.out")
        with open(path, "wb") as text:
            text.write(log.layout())
        with open(output, "wb") as text:
            text.write(b"THREAD_INIT\nCONTEXT_ALLOC\nTHREAD_LOCK: lock aquired\n")
        page = os.path.join(self.folder.name, "named.html")
        run_view("html", "--log", path, "--output", output, "--to", page)
        self.open(f"file://{page}#step=end")
        found = self.browser.evaluate("""(() => ({
            title: document.title, scripts: document.scripts.length, bold: document.querySelectorAll('b').length,
            locks: [...document.querySelectorAll('#state-body p[data-field=lock]')].map(p => p.textContent),
            picture: document.querySelector('svg').textContent.replace(/\\s+/g, '')}))()""")
        self.assertEqual({**found, "picture": "holdsat" + markup in found["picture"]},
                         {"title": "yield_loop: a velkthread run", "scripts": 2, "bold": 0,
                          "locks": [f"at {markup}: held by the main thread"], "picture": True})

    def test_page_lost_signal(self):
        """lost_signals at its first lost signal: the event says it is
        harmless when nobody was waiting for it. The events, from the
        rules: 1 init, 2 lock init (guard), 3 and 4 cond init (nobodyWaits,
        wakeUp), 5 and 6 create signals_in_vain(0) and sleeps(0), 7
        waitall, 8 run signals_in_vain(0), 9 and 10 its signals on
        nobodyWaits, lost, 11 its yield, 12 run sleeps(0), 13 it takes
        guard, 14 its wait releases guard, 15 it sleeps on wakeUp, 16 run
        signals_in_vain(0), 17 its signal wakes sleeps(0), 18 it returns,
        19 the scheduler frees it, 20 run sleeps(0), 21 it takes guard, 22
        releases it, 23 returns, 24 is freed, 25 nothing ready: run main, 26
        waitall returns 0, 27 exit. Lines: 23, of which 8 are printed by
        step 9 (up to THREAD_WASH)."""
        vain, sleeps = "signals_in_vain(0)", "sleeps(0)"
        self.check_steps(self.page("lost_signals", PROGRAMS, "lost_signals"), {
            9: {"position": "step 9 of 27",
                "event": f"{vain} (lost signal): signal on condition nobodyWaits finds nobody asleep: lost, harmless "
                         "when nobody was waiting for it",
                "running": vain, "ready": sleeps, "locks": {"guard": "free"},
                "conditions": {"nobodyWaits": "nobody asleep", "wakeUp": "nobody asleep"},
                "contexts": [["the main thread", "waiting in thread_waitall"], ["the scheduler", f"switched to {vain}"],
                             [vain, "running"], [sleeps, "ready, has not run yet"]],
                "printed": "8 of 23 lines", "end": []},
        })

    def test_layout_of_pages(self):
        """The pages, at each window size and at a telling step: no text
        over another or over an arrowhead, none cut off, nothing wider than
        the window; the timeline scaled to the window's width (so that it
        never scrolls sideways and every lane's name stays in view), and as
        high as whole lanes: the whole picture, or at least five lanes
        where the window has room for no more."""
        pages = [("deadlock", [os.path.join(BIN, "deadlock")], "end"),
                 ("cond_wake", [os.path.join(BIN, "cond_wake")], "33"),
                 ("lock_handoff", [os.path.join(BIN, "lock_handoff")], "21"),
                 ("double_lock", [os.path.join(SCENARIOS, "lock_scenarios"), "double_lock"], "end"),
                 ("lost_signals", [PROGRAMS, "lost_signals"], "9"),
                 ("yield_loop_2000", [os.path.join(BIN, "yield_loop"), "2000"], "5000"),
                 ("alice_and_bob", [PROGRAMS, "alice_and_bob"], "14")]
        schedules = {"alice_and_bob": "preempt:0,0,1,0,1"}
        for name, command, step in pages:
            url = self.page(name, *command, schedule=schedules.get(name)) + "#step=" + step
            for width, height in PAGE_WINDOWS:
                with self.subTest(page=name, window=f"{width}x{height}"):
                    self.browser.viewport(width, height)
                    self.open(url)
                    layout = self.browser.evaluate(LAYOUT)
                    self.assertEqual(layout["problems"], [])
                    self.assertGreater(layout["texts"], 40)
                    timeline = self.browser.evaluate(TIMELINE)
                    self.assertLessEqual(timeline["scrollWidth"], timeline["clientWidth"], "it scrolls sideways")
                    self.assertEqual(timeline["names"], timeline["lanes"], "a lane's name is not in view")
                    self.assertLessEqual(min(abs(timeline["bottom"] - edge) for edge in timeline["edges"]), 1,
                                         f"it ends inside a lane, at {timeline['bottom']}")
                    self.assertGreaterEqual(timeline["whole"], min(5, len(timeline["edges"]) - 1))
        self.browser.viewport(*WINDOWS[0])

    def test_layout_of_pictures(self):
        """The timeline pictures of the runs a teacher shows, each opened
        on its own at each window size: every text inside the picture, none
        over another or over an arrowhead, and the picture no wider than
        the window."""
        pictures = [("yield_loop_0", [os.path.join(BIN, "yield_loop"), "0"]),
                    ("double_lock", [os.path.join(SCENARIOS, "lock_scenarios"), "double_lock"]),
                    ("deadlock", [os.path.join(BIN, "deadlock")]),
                    ("three_cycle", [PROGRAMS, "three_cycle"]),
                    ("lost_signals", [PROGRAMS, "lost_signals"]),
                    ("cond_wake", [os.path.join(BIN, "cond_wake")]),
                    ("ping_pong", [os.path.join(BIN, "ping_pong")]),
                    ("lock_handoff", [os.path.join(BIN, "lock_handoff")]),
                    ("two_counters", [os.path.join(BIN, "two_counters"), "3", "2"]),
                    ("yield_loop_2000", [os.path.join(BIN, "yield_loop"), "2000"]),
                    ("alice_and_bob", ["--schedule", "preempt:0,0,1,0,1", "--", PROGRAMS, "alice_and_bob"]),
                    ("yield_loop_2000_at_random", ["--schedule", "preempt-random:1", "--", os.path.join(BIN, "yield_loop"),
                                                   "2000"])]
        for name, command in pictures:
            path = os.path.join(self.folder.name, name + ".svg")
            run_view("svg", "--to", path, *(command if "--" in command else ["--", *command]))
            for width, height in WINDOWS:
                with self.subTest(picture=name, window=f"{width}x{height}"):
                    self.browser.viewport(width, height)
                    self.browser.open("file://" + path)
                    layout = self.browser.evaluate(LAYOUT)
                    self.assertEqual(layout["problems"], [])
                    picture = self.browser.evaluate("(() => { const r = document.querySelector('svg')"
                                                    ".getBoundingClientRect(); return [r.width, innerWidth]; })()")
                    self.assertLessEqual(picture[0], picture[1], "the picture is wider than the window")
        self.browser.viewport(*WINDOWS[0])


if __name__ == "__main__":
    sys.exit(run_tests())
