"""The README and the guide hold together: every block that shows commands
is played by a test or listed with the reason none does
(command_blocks.py), each row of that table names a block that is there
and a test this build defines, and every link and picture of the README,
the guide and CONTRIBUTING.md leads to a file, and to a heading of it where
it names one.

Usage: guide_test.py --ctest CTEST --build DIR [--left-out PREFIX ...]
                     [unittest arguments]
--left-out names the tests (by the start of their name) that this build
does not define; a row that they play is reported, not checked.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import command_blocks  # noqa: E402
import guide  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--ctest", required=True, help="the ctest of the build, which lists its tests")
parser.add_argument("--build", required=True, help="the build tree")
parser.add_argument("--left-out", action="append", default=[], help="the start of the names of tests this "
                    "build does not define")
OPTIONS, REST = parser.parse_known_args()
if any(not word.startswith("-") and "." not in word for word in REST):
    parser.error(f"unexpected arguments: {REST}")
sys.argv[1:] = REST

# The documents whose links are followed: the user's, and the one that
# points a contributor into them.
LINKED = guide.documents() + ["CONTRIBUTING.md"]

# [text](target) and ![text](target); a target has no blanks.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
INLINE_CODE = re.compile(r"`[^`]*`")


def rows():
    """Every row of the table: (document, first line, what it says about
    the block: the test that plays it, or the reason none does)."""
    played = [(document, first, test) for test, named in command_blocks.PLAYED.items() for document, first in named]
    return played + [(document, first, "not played: " + reason)
                     for document, first, reason in command_blocks.NOT_PLAYED]


def prose(document):
    """The document's lines outside its fenced blocks, inline code taken
    out: where its links are."""
    lines, inside = [], False
    for line in guide.text(document).split("\n"):
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            lines.append(INLINE_CODE.sub("", line))
    return lines


def anchors(document):
    """The anchors GitHub gives a document's headings: the heading's text
    in lower case, what is neither a letter, a digit, a blank, "-" nor "_"
    left out, blanks made "-"; a repeated one gets "-1", "-2", ..."""
    found, seen = set(), {}
    for line in prose(document):
        heading = re.match(r"#{1,6} (.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else f"{slug}-{count}")
    return found


class Guide(unittest.TestCase):
    maxDiff = None

    def test_command_blocks(self):
        """Each block that shows commands has one row, and each row one
        block."""
        listed = [(document, first) for document, first, _ in rows()]
        self.assertEqual(sorted(item for item in listed if listed.count(item) > 1), [], "rows given twice")
        shown = [(block.document, block.lines[0] if block.lines else "", block.line)
                 for document in guide.documents() for block in guide.blocks(document) if guide.shows_commands(block)]
        unlisted = [f"{document}:{line}: {first!r}" for document, first, line in shown
                    if (document, first) not in listed]
        self.assertEqual(unlisted, [], "blocks that show commands and have no row in tests/guide/command_blocks.py "
                                       "(the test that plays each, or why none does)")
        missing = []
        for document, first, said in rows():
            try:
                block = guide.block(document, first)
            except guide.Missing as error:
                missing.append(f"{error} ({said})")
                continue
            if not guide.shows_commands(block):
                missing.append(f"{document}: the block opening with {first!r} shows no command ({said})")
        self.assertEqual(missing, [], "rows of tests/guide/command_blocks.py without their block")
        self.assertTrue(all(reason.strip() for _, _, reason in command_blocks.NOT_PLAYED),
                        "a block not played needs its reason")
        print(f"{len(shown)} blocks that show commands, in {len(guide.documents())} documents")

    def test_players_are_tests(self):
        """Each test the table names is one this build defines."""
        listing = subprocess.run([OPTIONS.ctest, "--show-only=json-v1"], cwd=OPTIONS.build, capture_output=True,
                                 text=True, check=False, timeout=120)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        defined = {test["name"] for test in json.loads(listing.stdout)["tests"]}
        self.assertIn("guide.players_are_tests", defined, "the listing is not of this build's tests")
        left_out = sorted(test for test in command_blocks.PLAYED
                          if any(test.startswith(prefix) for prefix in OPTIONS.left_out))
        unknown = sorted(test for test in command_blocks.PLAYED if test not in defined and test not in left_out)
        self.assertEqual(unknown, [], "tests named in tests/guide/command_blocks.py that this build does not define")
        for test in left_out:
            print(f"not checked: {test}, which this build leaves out")

    def test_links_lead_somewhere(self):
        """Every relative link and picture leads to a file of the source
        tree, and a #fragment to a heading of its document; links to other
        sites are counted, not followed."""
        broken, elsewhere = [], 0
        for document in LINKED:
            for line in prose(document):
                for target in LINK.findall(line):
                    if re.match(r"[a-z]+:", target):
                        elsewhere += 1
                        continue
                    path, _, fragment = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
                    if linked.startswith("..") or not os.path.exists(os.path.join(guide.SOURCE, linked)):
                        broken.append(f"{document}: {target}: no such file")
                    elif fragment and not linked.endswith(".md"):
                        broken.append(f"{document}: {target}: a fragment of a file that has no headings")
                    elif fragment and fragment not in anchors(linked):
                        broken.append(f"{document}: {target}: {linked} has no such heading")
        self.assertEqual(broken, [])
        print(f"links of {len(LINKED)} documents followed; {elsewhere} to other sites not followed")


if __name__ == "__main__":
    unittest.main()
