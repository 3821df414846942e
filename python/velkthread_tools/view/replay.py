"""A log read into the model as it streams: each record in the order of the
events, each event applied to the model as it comes."""

from .. import events
from ..events import Event
from ..model import STATES_EXPLAINED, Model
from ..names import printable
from ..vocabulary import ANY_EVENT, VocabularyError


class Replay:
    """log: an open Log; symbols: its Symbols. model: the Model, as it is
    after the record last read; kinds: the event kinds understood
    (events.kinds), which the log's vocabulary is checked against first."""

    def __init__(self, log, symbols):
        self.log = log
        self.symbols = symbols
        self.kinds = events.kinds(symbols.thread)
        try:
            log.vocabulary.understood({kind: k.arguments for kind, k in self.kinds.items()}, STATES_EXPLAINED)
        except VocabularyError as error:
            raise VocabularyError(f"{log.name}: {error}") from None
        # The arguments each kind cannot do without: all it reads but the
        # flags and those it marks optional.
        self._required = {kind: {argument for argument, kind_of in k.arguments.items()
                                 if kind_of != "flag" and argument not in k.optional}
                          for kind, k in self.kinds.items() if kind != ANY_EVENT}
        self.model = Model(name_lock=lambda key: symbols.name(key, "lock"),
                           name_condition=lambda key: symbols.name(key, "cond"))
        self.model.complete = log.complete
        self.events_read = 0

    def records(self, slices=True):
        """Every record of the log's ring, as (record, event): event is the
        Event an instant was, applied to the model, and None for any other
        record; without the turns' slices unless slices."""
        model, kinds, required = self.model, self.kinds, self._required
        for record in self.log.records(slices):
            if record.ph != "i":
                yield record, None
                continue
            args = record.args if record.args is not None else {}
            if not required[record.name] <= args.keys():
                missing = min(required[record.name] - args.keys())
                raise self.log.error(record.offset, f"the event '{printable(record.name)}' has no argument "
                                                    f"'{printable(missing)}'")
            self.events_read += 1
            event = Event(self.events_read, record.name, model.context(record.tid), args)
            kinds[record.name].apply(model, event)
            yield record, event

    def explain(self, event):
        """What the event did, in words (None where nothing needs saying)."""
        return self.kinds[event.kind].explain(self.model, event)

    def following(self, event, line):
        """What line number `line` (from 1) after the first of the event's
        trace means on its own, or None."""
        following = self.kinds[event.kind].following
        return following[line - 1] if line <= len(following) else None

