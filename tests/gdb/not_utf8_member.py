"""Writes the byte 0xe9 (é in Latin-1, and no UTF-8) over the X of the
member name guard_X in a program's debug information, in place: the name
is found with its terminating NUL, as the string tables hold it, and the
program is refused unless it holds the name.

Usage: not_utf8_member.py PROGRAM"""
import sys

NAME, WRITTEN = b"guard_X\0", b"guard_\xe9\0"


def main(arguments):
    if len(arguments) != 1:
        sys.exit("usage: not_utf8_member.py PROGRAM")
    path = arguments[0]
    with open(path, "rb") as program:
        data = program.read()
    if data.count(NAME) == 0 and data.count(WRITTEN) == 0:
        sys.exit("not_utf8_member.py: %s holds no member name guard_X" % path)
    with open(path, "wb") as program:
        program.write(data.replace(NAME, WRITTEN))


if __name__ == "__main__":
    main(sys.argv[1:])
