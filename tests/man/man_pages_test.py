"""The manual pages of man/: a page for every exported symbol, links that
name their page, synopses that are the headers' declarations, pages that
render without a warning (groff, mandoc, man), and examples that print
what their page says they print.

Usage: man_pages_test.py --source DIR [--library DIR --cc CC] [unittest arguments]
  --library  the folder of the built libvelkthread.so, for the examples
  --cc       the C compiler that builds the examples
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import roff

parser = argparse.ArgumentParser()
parser.add_argument("--source", required=True, help="the source tree")
parser.add_argument("--library", help="the folder of the built library")
parser.add_argument("--cc", help="the C compiler for the examples")
OPTIONS, REST = parser.parse_known_args()
if any(not word.startswith("-") and "." not in word for word in REST):
    parser.error(f"unexpected arguments: {REST}")
sys.argv[1:] = REST

MAN = os.path.join(OPTIONS.source, "man")
HEADERS = {name: os.path.join(OPTIONS.source, "lib", name) for name in ("velkthread.h", "queue.h")}
SKIPPED = 77  # the exit status CTest counts as a skip
PAGES = {os.path.relpath(path, MAN): roff.Page(path)
         for path in sorted(glob.glob(os.path.join(MAN, "man[0-9]", "*.[0-9]")))}
REAL_PAGES = {where: page for where, page in PAGES.items() if page.link is None}
if not REAL_PAGES:
    parser.error(f"no manual page in {MAN}: --source names no source tree")  # every check would pass on none


def exported_symbols():
    with open(os.path.join(OPTIONS.source, "tests", "exports", "exported.txt"), encoding="utf-8") as listing:
        return [line.split()[1] for line in listing if line.strip() and not line.startswith("#")]


def page_of(where):
    """The page a file of man/ shows: itself, or the page it links to."""
    page = PAGES[where]
    return PAGES[page.link] if page.link else page


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=False, **options)


def skip_without(program):
    """Ends the test as skipped, saying why, when program is not installed."""
    if shutil.which(program) is None:
        print(f"{program} is not installed: this check is left out", file=sys.stderr)
        sys.exit(SKIPPED)


class ManualPages(unittest.TestCase):
    maxDiff = None

    def test_every_exported_symbol_has_a_page(self):
        missing = [name for name in exported_symbols() if f"man3/{name}.3" not in PAGES]
        self.assertEqual(missing, [], "exported symbols without a page or link of their name in man/man3/")

    def test_links_name_their_page(self):
        """A link points at a page, not at another link, and that page's
        NAME line lists the link's name; every name a NAME line lists has a
        file of its own, so that man NAME finds it."""
        for where, page in PAGES.items():
            if page.link is None:
                for name in page.names():
                    self.assertIn(f"man{page.section}/{name}.{page.section}", PAGES,
                                  f"{where} names {name}, which has no page or link")
                continue
            with self.subTest(link=where):
                self.assertIn(page.link, REAL_PAGES, f"{where} links to {page.link}, which is not a page")
                self.assertIn(page.name, REAL_PAGES[page.link].names(),
                              f"{page.link} does not list {page.name} in its NAME line")

    def test_synopsis_matches_headers(self):
        """Each declaration of a synopsis is the header's own, the synopsis
        includes the header that declares it, and the page of each exported
        name declares that name."""
        declared = {header: roff.header_declarations(path) for header, path in HEADERS.items()}
        for where, page in REAL_PAGES.items():
            if page.section != "3":
                continue
            includes, declarations = page.synopsis()
            self.assertTrue(declarations, f"{where} declares nothing in its SYNOPSIS")
            for declaration in declarations:
                name = roff.declared_name(declaration)
                header = next((h for h, names in declared.items() if name in names), None)
                with self.subTest(page=where, name=name):
                    self.assertIsNotNone(header, f"{where} declares {name}, which no public header declares")
                    self.assertEqual(declaration, declared[header][name])
                    self.assertIn(header, includes)
        for name in exported_symbols():
            _, declarations = page_of(f"man3/{name}.3").synopsis()
            self.assertIn(name, [roff.declared_name(d) for d in declarations],
                          f"the page of {name} does not declare it in its SYNOPSIS")

    def test_messages_are_the_librarys(self):
        """Every message a page says the library prints on misuse or
        failure is text of the library's sources."""
        literals = []
        for source in glob.glob(os.path.join(OPTIONS.source, "lib", "**", "*.[ch]*"), recursive=True):
            with open(source, encoding="utf-8") as code:
                literals += [bytes(text, "utf-8").decode("unicode_escape")
                             for text in re.findall(r'"((?:[^"\\\n]|\\.)*)"', code.read())]
        library = "\n".join(literals)
        shown = 0
        for where, page in REAL_PAGES.items():
            for line in page.lines:
                # The fixed text: all of a bold line, the bold first part
                # of one whose italic part stands for what varies.
                if line.startswith(".B "):
                    text = roff.text_of(line)
                elif line.startswith(".BI "):
                    text = roff.text_of(".B " + roff.arguments(line[4:])[0])
                else:
                    continue
                message = re.sub(r"^THREAD_(?:UN)?LOCK(?=error: )", "", text)
                if re.match(r"(?:error|malloc|queue|velkthread): ", message):
                    shown += 1
                    self.assertTrue(message in library, f"{where} shows {message!r}, which the library never prints")
        self.assertGreater(shown, 0, "no page shows a message")

    def test_pages_render_in_groff(self):
        skip_without("groff")
        for where in REAL_PAGES:
            result = run(["groff", "-man", "-ww", "-z", where], cwd=MAN)
            self.assertEqual((result.returncode, result.stderr), (0, ""), f"groff on {where}")

    def test_pages_pass_mandoc_lint(self):
        skip_without("mandoc")
        for where in REAL_PAGES:
            result = run(["mandoc", "-T", "lint", where], cwd=MAN)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""), f"mandoc on {where}")

    def test_man_shows_every_page_and_link(self):
        skip_without("man")
        environment = {"PATH": os.environ.get("PATH", ""), "LC_ALL": "C.UTF-8", "MANWIDTH": "80"}
        for where in PAGES:
            # From man/, where a link's ".so man3/PAGE.3" is found.
            result = run(["man", "--warnings", "-P", "cat", "-l", where], cwd=MAN, env=environment)
            with self.subTest(page=where):
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn("\nNAME\n", result.stdout)

    def test_examples_print_what_their_page_shows(self):
        """Every page's example program, built against the library, prints
        the output shown after it, with nothing on standard error and
        status 0."""
        if not (OPTIONS.library and OPTIONS.cc):
            parser.error("the examples need --library and --cc")
        examples = 0
        for where, page in REAL_PAGES.items():
            blocks = page.blocks("EXAMPLES")
            programs = [i for i, block in enumerate(blocks) if block.startswith("#include")]
            for i in programs:
                examples += 1
                with self.subTest(page=where):
                    self.assertLess(i + 1, len(blocks), f"{where} shows no output after its example")
                    self.check_example(blocks[i], blocks[i + 1])
        self.assertGreater(examples, 0, "no page has an example program")

    def check_example(self, program, expected):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "example.c")
            with open(source, "w", encoding="utf-8") as text:
                text.write(program)
            binary = os.path.join(folder, "example")
            built = run([OPTIONS.cc, "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                         "-I", os.path.join(OPTIONS.source, "lib"), "-o", binary, source,
                         "-L", OPTIONS.library, "-lvelkthread", "-Wl,-rpath," + OPTIONS.library])
            self.assertEqual(built.returncode, 0, built.stderr)
            result = run([binary], cwd=folder)
            self.assertEqual((result.stdout, result.stderr, result.returncode), (expected, "", 0))


if __name__ == "__main__":
    unittest.main()
