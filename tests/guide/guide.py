"""The README and the guide's chapters (doc/guide/) as the tests read them:
a fenced block is found by its document and its first line, never by a line
number, and one the tests look for and do not find is an error that names
it. command_blocks.py says which test plays each block that shows a command;
such a test takes its blocks from there (played_by), so that a block given
to it is played and a block taken away from the documents fails it.

Standard library only: gdb's Python imports it too."""

import collections
import glob
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# The table beside this file, which the importer's path holds with it.
import command_blocks  # noqa: E402

# The source tree, found from this file's own place.
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

# A fenced block of a document. document: its path from the source tree;
# line: the number of its opening fence, for messages only; info: what
# follows the opening fence ("sh", "c", "" ...); lines: the lines between
# the fences.
Block = collections.namedtuple("Block", "document line info lines")

# A block's info string that says it holds commands to type.
COMMAND_INFOS = ("sh", "console", "shell", "bash")


class Missing(Exception):
    """A document, or a block of one, that a test looks for is not there."""


def documents():
    """The README, the guide's index and its chapters, by their paths from
    the source tree."""
    chapters = sorted(os.path.relpath(path, SOURCE) for path in glob.glob(os.path.join(SOURCE, "doc", "guide", "*.md")))
    return ["README.md"] + chapters


def text(document):
    """The whole text of a document."""
    try:
        with open(os.path.join(SOURCE, document), encoding="utf-8") as file:
            return file.read()
    except FileNotFoundError:
        raise Missing(f"{document}: no such document") from None


def blocks(document):
    """Every fenced block of a document, in order."""
    found, opening = [], None
    for number, line in enumerate(text(document).split("\n"), start=1):
        if opening is None:
            if line.startswith("```"):
                opening, info, inside = number, line[3:].strip(), []
        elif line.startswith("```"):
            found.append(Block(document, opening, info, inside))
            opening = None
        else:
            inside.append(line)
    if opening is not None:
        raise Missing(f"{document}:{opening}: a fenced block that never ends")
    return found


def block(document, first_line):
    """The one block of a document whose first line is first_line."""
    matching = [b for b in blocks(document) if b.lines and b.lines[0] == first_line]
    if len(matching) != 1:
        raise Missing(f"{document}: {len(matching)} blocks open with {first_line!r}, not one")
    return matching[0]


def shows_commands(found):
    """Whether a block shows commands: its info says so, or a line of it is
    a command at a prompt ("$ ")."""
    return found.info in COMMAND_INFOS or any(line.startswith("$ ") for line in found.lines)


def played_by(test):
    """The blocks command_blocks.py gives the test to play (by its CTest
    name), each looked up in its document."""
    named = command_blocks.PLAYED.get(test)
    if not named:
        raise Missing(f"command_blocks.py gives {test} no block to play")
    return [block(document, first_line) for document, first_line in named]
