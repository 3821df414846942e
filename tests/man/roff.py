"""Reading the manual pages of man/ as the tests need them: a page's
sections, the text of its synopsis and examples with the roff markup taken
off, its NAME line, and whether it is only a link (".so man3/PAGE.3"). Also
the declarations of the public headers, in the same normal form as a
synopsis, to compare them."""

import os
import re

# The font macros of the man(7) package: each of their arguments is printed
# in one font or the other; those of .B and .I joined by spaces, those of
# the alternating ones (.BI, .IR, ...) with nothing between them.
FONT_MACROS = {"B": " ", "I": " ", "BI": "", "IB": "", "BR": "", "RB": "", "IR": "", "RI": ""}
ESCAPES = {"\\-": "-", "\\e": "\\", "\\(dq": '"', "\\&": "", "\\c": "", "\\%": "",
           "\\fB": "", "\\fI": "", "\\fR": "", "\\fP": ""}
LINK = re.compile(r"^\.so (man\d)/(\S+)$")


class Page:
    """One file of man/manN/: its name, its section number, and either the
    page it links to or its sections (name -> list of source lines)."""

    def __init__(self, path):
        self.path = path
        self.name, self.section = os.path.basename(path).rsplit(".", 1)
        with open(path, encoding="utf-8") as source:
            self.lines = source.read().splitlines()
        link = LINK.match(self.lines[0]) if len(self.lines) == 1 else None
        self.link = f"{link.group(1)}/{link.group(2)}" if link else None
        self.sections = {}
        current = None
        for line in self.lines:
            if line.startswith(".SH "):
                current = unquote(line[4:])
                self.sections[current] = []
            elif current is not None:
                self.sections[current].append(line)

    def names(self):
        """The names its NAME line gives, before the dash."""
        text = " ".join(text_of(line) for line in self.sections.get("NAME", []))
        return [name.strip() for name in text.split(" - ", 1)[0].split(",")]

    def blocks(self, section):
        """The example blocks (.EX to .EE) of a section, as plain text."""
        blocks, block = [], None
        for line in self.sections.get(section, []):
            if line == ".EX":
                block = []
            elif line == ".EE":
                blocks.append("".join(text + "\n" for text in block))
                block = None
            elif block is not None:
                block.append(text_of(line))
        return blocks

    def synopsis(self):
        """The headers the synopsis includes, and its declarations in
        normal form."""
        includes, text = [], []
        for line in self.sections.get("SYNOPSIS", []):
            plain = text_of(line)
            if plain.startswith("#include "):
                includes.append(plain[len("#include "):].strip("<>"))
            elif not line.startswith(".") or line.split()[0][1:] in FONT_MACROS:
                text.append(plain)
        declarations = [normal(part) for part in " ".join(text).split(";") if part.strip()]
        return includes, declarations


def unquote(text):
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == '"' else text


def arguments(text):
    """A macro line's arguments: words, or double-quoted strings."""
    return [unquote(word) for word in re.findall(r'"(?:[^"]|"")*"|\S+', text)]


def text_of(line):
    """What a line of roff prints, fonts left out."""
    if line.startswith("."):
        macro, _, rest = line[1:].partition(" ")
        line = FONT_MACROS[macro].join(arguments(rest)) if macro in FONT_MACROS else ""

    def replace(escape):
        if escape.group(0) not in ESCAPES:
            raise ValueError(f"an escape the tests do not read: {escape.group(0)} in {line!r}")
        return ESCAPES[escape.group(0)]

    return re.sub(r"\\(?:\(..|f.|.)", replace, line)


def normal(declaration):
    """A C declaration as tokens separated by one space, ending in ";"."""
    return " ".join(re.findall(r"[A-Za-z_]\w*|\S", declaration)) + " ;"


def declared_name(declaration):
    """The function or variable a declaration in normal form declares."""
    tokens = declaration.split()
    if "(" in tokens:
        return tokens[tokens.index("(") - 1]
    return [t for t in tokens if re.fullmatch(r"[A-Za-z_]\w*", t)][-1]


def header_declarations(path):
    """What a public header exports (declarations marked VELKTHREAD_API), by
    name, in normal form."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    found = {}
    for statement in text.split(";"):
        if "VELKTHREAD_API" in statement:
            declaration = normal(statement.split("VELKTHREAD_API", 1)[1])
            found[declared_name(declaration)] = declaration
    return found
