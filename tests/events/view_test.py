"""velkthread-view: its annotated traces, its timeline pictures (checked as
XML and, where Debian's chromium-headless-shell is installed, as rendered by
a real browser) and its named log for Perfetto; and the README's annotated
trace and picture, which must be what the tool makes now.

Usage: view_test.py --bin DIR --scenarios DIR --source DIR [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import xml.etree.ElementTree as ElementTree

from support import arguments

BIN, SCENARIOS = arguments()
SOURCE = arguments.source
VIEW = os.path.join(BIN, "velkthread-view")
SVG = "{http://www.w3.org/2000/svg}"

# Exit status that CTest counts as a skip.
SKIPPED = 77


def view(*words):
    result = subprocess.run([sys.executable, VIEW, *words], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"velkthread-view {' '.join(words)} failed: {result.stderr}")
    return result.stdout


def readme_block(first_line):
    """The fenced block of the README whose first line is first_line: the
    rest of its lines."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    start = lines.index(first_line)
    end = lines.index("```", start)
    return "\n".join(lines[start + 1:end]) + "\n"


def lane_names(svg_text):
    root = ElementTree.fromstring(svg_text)
    return [t.text for t in root.iter(SVG + "text") if t.get("class") == "lane-name"]


class ViewTests(unittest.TestCase):
    maxDiff = None

    def test_readme_annotation(self):
        """The README's annotated traces (of its first program, built as
        ./first, and of deadlock) are the tool's."""
        for shown, program in (("./first", os.path.join(SCENARIOS, "readme_consumer")),
                               ("build/bin/deadlock", os.path.join(BIN, "deadlock"))):
            expected = readme_block(f"$ velkthread-view annotate -- {shown}")
            self.assertEqual(view("annotate", "--", program), expected, shown)

    def test_readme_picture(self):
        """The README's picture of deadlock is what the tool draws now."""
        with open(os.path.join(SOURCE, "doc", "deadlock.svg"), encoding="utf-8") as picture:
            self.assertEqual(view("svg", "--", os.path.join(BIN, "deadlock")), picture.read())

    def test_annotate_cond_wake(self):
        """Every line of cond_wake is explained, and the signals wake the
        sleepers in the order they went to sleep."""
        text = view("annotate", "--", os.path.join(BIN, "cond_wake"))
        output = subprocess.run([os.path.join(BIN, "cond_wake")], capture_output=True, text=True,
                                check=True).stdout.split("\n")[:-1]
        lines = text.split("\n")
        for line, printed in zip(lines, output):
            self.assertTrue(line.startswith(printed), line)
            self.assertNotEqual(line[len(printed):].strip(), "", f"no explanation for {printed!r}")
        wakes = [w.split(" wakes ")[1].split(";")[0] for w in lines if " wakes " in w]
        self.assertEqual(wakes, [f"threadOne(0x{i})" for i in range(5)])
        after = [line.strip() for line in lines[len(output):]]
        self.assertEqual(after, ["nothing ready: back to main", "thread_waitall returns 0: every thread finished",
                                 "", "At the end:", "every thread finished; no lock is held", ""])

    def test_svg_well_formed(self):
        """Each demo's picture is well-formed SVG with a lane for every
        context, in order, and a cycle only where there is a deadlock."""
        cases = {
            "deadlock": ["main", "scheduler", "threadLockAB(0x0)", "threadLockBA(0x1)"],
            "cond_wake": ["main", "scheduler"] + [f"threadOne(0x{i})" for i in range(5)] + ["threadTwo(0x5)"],
            "line_printer": ["main", "scheduler", "thread1(0x0)", "thread2(0x0)"],
            "ping_pong": ["main", "scheduler", "threadOne(0x0)", "threadTwo(0x0)"],
        }
        for program, names in cases.items():
            text = view("svg", "--", os.path.join(BIN, program))
            self.assertEqual(lane_names(text), names, program)
            root = ElementTree.fromstring(text)
            cycles = [g for g in root.iter(SVG + "g") if g.get("class") == "cycle"]
            self.assertEqual(len(cycles), 1 if program == "deadlock" else 0, program)
            self.assertNotIn("<script", text)

    def test_svg_in_browser(self):
        """Rendered by Chromium: every lane's name shows, inside the picture
        and apart from the others, and the cycle of deadlock is drawn
        between the two threads' lanes."""
        browser = shutil.which("chromium-headless-shell", path="/usr/bin:/bin")
        if browser is None:
            print("skipped: chromium-headless-shell is not installed (Debian: chromium-headless-shell)")
            sys.exit(SKIPPED)
        picture = view("svg", "--", os.path.join(BIN, "deadlock"))
        page = ("<!DOCTYPE html><html><body style='margin:0'>" + picture + "<pre id='result'></pre><script>"
                "const svg = document.querySelector('svg'); const box = svg.getBoundingClientRect();"
                "const inside = r => r.width > 0 && r.height > 0 && r.left >= box.left && r.right <= box.right"
                " && r.top >= box.top && r.bottom <= box.bottom;"
                "const lanes = [...document.querySelectorAll('text.lane-name')].map(t => {"
                " const r = t.getBoundingClientRect(); return {name: t.textContent, inside: inside(r),"
                " top: r.top, bottom: r.bottom}; });"
                "const cycle = [...document.querySelectorAll('g.cycle path')].map(p => {"
                " const r = p.getBoundingClientRect(); return {inside: inside(r), top: r.top, bottom: r.bottom};"
                " });"
                "document.getElementById('result').textContent = JSON.stringify({lanes, cycle});"
                "</script></body></html>")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "deadlock.html")
            with open(path, "w", encoding="utf-8") as html:
                html.write(page)
            flags = ["--no-sandbox"] if os.geteuid() == 0 else []
            dom = subprocess.run([browser, *flags, "--disable-gpu", "--dump-dom", "file://" + path],
                                 capture_output=True, text=True, check=True, timeout=120).stdout
        start = dom.index("<pre id=\"result\">") + len("<pre id=\"result\">")
        result = json.loads(dom[start:dom.index("</pre>", start)].replace("&quot;", '"'))
        lanes = result["lanes"]
        self.assertEqual([lane["name"] for lane in lanes],
                         ["main", "scheduler", "threadLockAB(0x0)", "threadLockBA(0x1)"])
        self.assertTrue(all(lane["inside"] for lane in lanes), lanes)
        for upper, lower in zip(lanes, lanes[1:]):
            self.assertLessEqual(upper["bottom"], lower["top"], "lane names overlap")
        # Two arrows, one from each thread's lane to the other's.
        self.assertEqual(len(result["cycle"]), 2)
        ab, ba = lanes[2], lanes[3]
        for arrow in result["cycle"]:
            self.assertTrue(arrow["inside"], arrow)
            self.assertLessEqual(arrow["top"], ab["bottom"])
            self.assertGreaterEqual(arrow["bottom"], ba["top"])

    def test_perfetto_names(self):
        """The log for Perfetto names the tracks and the locks after the
        program's functions and variables, and is still JSON."""
        records = json.loads(view("perfetto", "--", os.path.join(BIN, "deadlock")))
        names = {r["tid"]: r["args"]["name"] for r in records if r["name"] == "thread_name"}
        self.assertEqual(names, {0: "scheduler", 1: "main", 2: "threadLockAB(0x0)", 3: "threadLockBA(0x1)"})
        blocks = [r["args"]["lock"].split(" ")[0] for r in records if r["name"] == "block"]
        self.assertEqual(blocks, ["B", "A"])

    def test_saved_log(self):
        """A saved log and output give what a run by the tool gives."""
        program = os.path.join(BIN, "line_printer")
        with tempfile.TemporaryDirectory() as folder:
            log, output = os.path.join(folder, "events.json"), os.path.join(folder, "out")
            with open(output, "wb") as out:
                subprocess.run([program], stdout=out, check=True, env=dict(os.environ, VELKTHREAD_EVENTS=log))
            saved = view("annotate", "--log", log, "--output", output)
        self.assertEqual(saved, view("annotate", "--", program))
        self.assertIn("thread1(0x0): asleep on ready1", saved)

    def test_many_threads(self):
        """With thousands of threads the picture folds the lanes between the
        first and the last threads, and the annotation still ends with its
        summary."""
        text = view("svg", "--", os.path.join(BIN, "yield_loop"), "2000")
        names = lane_names(text)
        self.assertLessEqual(len(names), 41)
        folded = 2002 - (len(names) - 1)  # the contexts not on a lane of their own
        self.assertIn(f"{folded} more threads", names)
        self.assertTrue(view("annotate", "--", os.path.join(BIN, "yield_loop"), "2000").endswith(
            "At the end:\n  every thread finished; no lock is held\n"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
