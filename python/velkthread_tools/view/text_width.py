"""How wide a text is drawn, so that the pictures can lay their labels out
without a browser: the advance widths of DejaVu Sans, the first font the
pictures name (Debian's fonts-dejavu-core 2.37; Verdana, the second, is
about as wide), for printable ASCII, in font units of 2048 to the em.

Kerning only narrows a text, so a width from these advances is an upper
bound for the fonts named; MARGIN covers the fallback fonts, which are
narrower still. Any other character counts as a whole em, wider than
almost every glyph of these fonts."""

_REGULAR = (
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716, 651, 739, 651, 690, 1303, 1303, 1303, 1303,
    1303, 1303, 1303, 1303, 1303, 1303, 690, 690, 1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430, 1577, 1294, 1178,
    1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251,
    1403, 799, 690, 799, 1716, 1024, 1024, 1255, 1300, 1126, 1300, 1260, 721, 1300, 1298, 569, 569, 1186, 569, 1995,
    1298, 1253, 1300, 1300, 842, 1067, 803, 1298, 1212, 1675, 1212, 1212, 1075, 1303, 690, 1303, 1716)
_BOLD = (
    713, 934, 1067, 1716, 1425, 2052, 1786, 627, 936, 936, 1071, 1716, 778, 850, 778, 748, 1425, 1425, 1425, 1425,
    1425, 1425, 1425, 1425, 1425, 1425, 819, 819, 1716, 1716, 1716, 1188, 2048, 1585, 1561, 1503, 1700, 1399, 1399,
    1681, 1714, 762, 762, 1587, 1305, 2038, 1714, 1741, 1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483,
    1485, 936, 748, 936, 1716, 1024, 1024, 1382, 1466, 1214, 1466, 1389, 891, 1466, 1458, 702, 702, 1362, 702, 2134,
    1458, 1407, 1466, 1466, 1010, 1219, 979, 1458, 1335, 1892, 1321, 1335, 1192, 1458, 748, 1458, 1716)
_EM = 2048
_FIRST = 32  # the code of the first character in the tables
MARGIN = 1.04


def width(text, size, bold=False):
    """The width in pixels of text drawn at size pixels: at most this in the
    fonts the pictures name."""
    table = _BOLD if bold else _REGULAR
    units = 0
    for character in text:
        code = ord(character) - _FIRST
        units += table[code] if 0 <= code < len(table) else _EM
    return units * size * MARGIN / _EM


def fitted(text, size, room, bold=False):
    """text, shortened at its end with "..." until it is at most room pixels
    wide (the whole of it when it fits)."""
    if width(text, size, bold) <= room:
        return text
    while text and width(text + "...", size, bold) > room:
        text = text[:-1]
    return text + "..."


def wrapped(text, size, room):
    """text broken into lines of at most room pixels, at spaces (a word
    wider than room is cut into pieces that fit)."""
    lines, line = [], ""
    for word in text.split(" "):
        candidate = f"{line} {word}" if line else word
        if width(candidate, size) <= room:
            line = candidate
            continue
        if line:
            lines.append(line)
        while width(word, size) > room:
            cut = len(word)
            while cut > 1 and width(word[:cut], size) > room:
                cut -= 1
            lines.append(word[:cut])
            word = word[cut:]
        line = word
    if line or not lines:
        lines.append(line)
    return lines
