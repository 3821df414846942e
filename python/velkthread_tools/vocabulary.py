"""The vocabulary a front end is given: the context states, the event kinds
with the arguments each carries, the change of state each of those events
makes, and the sizes of the library's records.

The library defines these once and states them: an event log in its
opening record, gdb in the library's debug information. A tool reads them
from there and checks them here. It needs every state it gives a meaning
to (check_states()); an event kind it cannot explain (unexplained()) is an
error where a record of that kind occurs, so that a log of a newer library
reads as long as it holds only what the tool knows. It never works from a
copy of its own, and never silently passes over what it does not know."""

from .errors import ToolError
from .names import printable

# The format of event log this package reads.
LOG_FORMAT = 3

# What an argument of an event can be, and the values each type allows.
ARGUMENT_TYPES = {
    "context": "a context number",
    "lock": "the address of a lock_t",
    "cond": "the address of a cond_t",
    "code": "the address of a function",
    "address": "an address",
    "integer": "an integer",
    "flag": "true",
    "text": "text",
}

# The key under which the log lists the arguments any event may carry.
ANY_EVENT = "*"

# The sizes, in bytes, every front end is given.
SIZES = ("lock_t", "cond_t", "stack", "stack_mark")


class VocabularyError(ToolError):
    """A vocabulary that is malformed, of another format, or holds what the
    tool does not understand (exit status 2)."""


def _name(text):
    return "'" + printable(text) + "'"


class Vocabulary:
    """The states, event kinds, changes and sizes of one library.

    states: the context states, in the order of the library's enum.
    events: {kind: {argument: type}} for every event kind; the arguments
        any event may carry are in common.
    common: {argument: type}, the arguments of the key "*".
    sizes: {"lock_t": bytes, "cond_t": ..., "stack": ..., "stack_mark": ...}.
    changes: {kind: (argument, state)} for every event kind that changes a
        context's state: the state it leaves the context in, the context
        named by that argument of the event, or, for None, the one that did
        it.
    """

    def __init__(self, states, events, common, sizes, changes=None):
        self.states = list(states)
        self.events = events
        self.common = common
        self.sizes = sizes
        self.changes = changes or {}
        self._arguments = {kind: {**common, **arguments} for kind, arguments in events.items()}
        self._checks = {kind: {argument: _VALUES[kind_of] for argument, kind_of in arguments.items()}
                        for kind, arguments in self._arguments.items()}

    def arguments(self, kind):
        """The arguments an event of this kind may carry, with their types;
        None for a kind the vocabulary does not have."""
        return self._arguments.get(kind)

    def checks(self, kind):
        """{argument: fits(value)} for an event of this kind, fits telling
        whether a value is one the argument's type allows; None for a kind
        the vocabulary does not have."""
        return self._checks.get(kind)

    def check_states(self, states, tool="velkthread-view"):
        """Checks that the library has every state a tool gives a meaning to
        (states; tool: what the error calls the tool, "this ..."), or a
        VocabularyError naming the first it has not."""
        for state in states:
            if state not in self.states:
                raise VocabularyError(f"the library has no state {_name(state)}, which this {tool} "
                                      f"needs (its states: {', '.join(map(printable, self.states))})")

    def unexplained(self, events, tool="velkthread-view"):
        """The event kinds of this vocabulary a tool cannot explain, each
        with why: {kind: reason}.

        events: {kind: {argument: type}}, the event kinds the tool explains
            and the arguments it reads ("*": those of any event). A kind is
            explained when the tool has it and reads every argument the
            vocabulary gives it, as the same type; reason names the first
            thing that is not so."""
        unexplained = {}
        for kind, arguments in self.events.items():
            if kind not in events:
                unexplained[kind] = f"the event {_name(kind)} is one this {tool} cannot explain"
                continue
            known = {**events.get(ANY_EVENT, {}), **events[kind]}
            for argument, kind_of in {**self.common, **arguments}.items():
                if argument not in known:
                    unexplained[kind] = (f"the argument {_name(argument)} of the event {_name(kind)} is one "
                                         f"this {tool} cannot explain")
                    break
                if known[argument] != kind_of:
                    unexplained[kind] = (f"the argument {_name(argument)} of the event {_name(kind)} is "
                                         f"{_name(kind_of)}, where this {tool} reads {_name(known[argument])}")
                    break
        return unexplained


def from_log(args):
    """The vocabulary of an event log's opening record (its "args"), checked:
    a format this package does not read, or a malformed entry, is an error
    naming it. Returns (Vocabulary, {the other entries}: format, program,
    library, debug, schedule, limit)."""
    if not isinstance(args, dict):
        raise VocabularyError("the vocabulary record has no arguments")
    version = args.get("format")
    if version != LOG_FORMAT:
        what = "no format version" if version is None else f"format {printable(repr(version))}"
        raise VocabularyError(f"the log has {what}; this velkthread-view reads format {LOG_FORMAT}")
    expected = {"format", "program", "library", "debug", "schedule", "sizes", "states", "events", "changes",
                "limit"}
    for key in args:
        if key not in expected:
            raise VocabularyError(f"the vocabulary record has an entry {_name(key)} this velkthread-view "
                                  "does not know")
    for key in sorted(expected - set(args)):
        raise VocabularyError(f"the vocabulary record has no entry {_name(key)}")
    for key in ("program", "library", "schedule"):
        if not isinstance(args[key], str):
            raise VocabularyError(f"the vocabulary's {key} is not text")
    if args["debug"] not in (0, 1) or isinstance(args["debug"], bool):
        raise VocabularyError("the vocabulary's debug is neither 0 nor 1")
    if not _natural(args["limit"]):
        raise VocabularyError("the vocabulary's limit is not a number of bytes")
    sizes = args["sizes"]
    if not isinstance(sizes, dict) or set(sizes) != set(SIZES) or not all(map(_natural, sizes.values())):
        raise VocabularyError(f"the vocabulary's sizes are not the bytes of {', '.join(SIZES)}")
    states = args["states"]
    if (not isinstance(states, list) or not all(isinstance(s, str) and s for s in states)
            or len(set(states)) != len(states)):
        raise VocabularyError("the vocabulary's states are not a list of distinct names")
    events = args["events"]
    if not isinstance(events, dict):
        raise VocabularyError("the vocabulary's events are not a table of event kinds")
    for kind, arguments in events.items():
        if not kind or not isinstance(arguments, dict):
            raise VocabularyError(f"the vocabulary's event {_name(kind)} has no table of arguments")
        for argument, kind_of in arguments.items():
            if kind_of not in ARGUMENT_TYPES:
                raise VocabularyError(f"the argument {_name(argument)} of the event {_name(kind)} has the "
                                      f"type {_name(str(kind_of))}, which this velkthread-view does not know")
    events = dict(events)
    common = events.pop(ANY_EVENT, {})
    for argument in common:
        for kind, arguments in events.items():
            if argument in arguments:
                raise VocabularyError(f"the argument {_name(argument)} is listed for every event and again "
                                      f"for the event {_name(kind)}")
    changes = _changes(args["changes"], states, events)
    other = {key: args[key] for key in ("format", "program", "library", "debug", "schedule", "limit")}
    return Vocabulary(states, events, common, dict(sizes), changes), other


def _changes(changes, states, events):
    """The vocabulary's changes ({kind: {"of": argument, "to": state}}, "of"
    left out for the context that did it) as Vocabulary keeps them,
    checked: each of an event the vocabulary has, naming an argument of
    type context and a state of the vocabulary's."""
    if not isinstance(changes, dict):
        raise VocabularyError("the vocabulary's changes are not a table of event kinds")
    kept = {}
    for kind, change in changes.items():
        if kind not in events:
            raise VocabularyError(f"the vocabulary's changes name the event {_name(kind)}, which its events do "
                                  "not have")
        if not isinstance(change, dict) or not set(change) <= {"of", "to"} or "to" not in change:
            raise VocabularyError(f"the vocabulary's change of the event {_name(kind)} is not its \"to\" and "
                                  "\"of\"")
        of, to = change.get("of"), change["to"]
        if of is not None and (type(of) is not str or events[kind].get(of) != "context"):
            raise VocabularyError(f"the vocabulary's change of the event {_name(kind)} names no argument of "
                                  "type context")
        if type(to) is not str or to not in states:
            raise VocabularyError(f"the vocabulary's change of the event {_name(kind)} leads to no state of the "
                                  "vocabulary's")
        kept[kind] = (of, to)
    return kept


def _natural(value):
    return type(value) is int and value >= 0


# The largest context number: no library makes more contexts, and the
# tools keep them in 64-bit arrays.
MAX_CONTEXT = (1 << 63) - 1


def fits_context(value):
    """Whether value is a context number."""
    return type(value) is int and 0 <= value <= MAX_CONTEXT


def _integer(value):
    return type(value) is int  # not isinstance: True is an int


def _address(value):
    return type(value) is str and value != ""


# The values each type of argument allows.
_VALUES = {
    "context": fits_context,
    "lock": _address,
    "cond": _address,
    "code": _address,
    "address": _address,
    "integer": _integer,
    "flag": lambda value: value is True,
    "text": lambda value: type(value) is str,
}
