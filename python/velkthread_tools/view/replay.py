"""A log read into the model as it streams: each record in the order of the
events, each event applied to the model as it comes."""

from .. import events
from ..events import Event
from ..model import Model
from ..objects import COND, LOCK


class Replay:
    """log: an open Log; symbols: its Symbols. model: the Model, as it is
    after the record last read; kinds: the event kinds understood
    (events.kinds), which the log's vocabulary is checked against first."""

    def __init__(self, log, symbols):
        self.log = log
        self.symbols = symbols
        self.kinds = events.kinds(symbols.thread)
        self._checked = events.Checked(log, self.kinds)
        self.model = Model(name_lock=lambda key: symbols.sync(key, LOCK),
                           name_condition=lambda key: symbols.sync(key, COND))
        self.model.complete = log.complete
        self.events_read = 0

    def records(self, slices=True):
        """Every record of the log's ring, as (record, event): event is the
        Event an instant was, applied to the model, and None for any other
        record; without the turns' slices unless slices."""
        model, kinds, check = self.model, self.kinds, self._checked.check
        changes = self.log.vocabulary.changes
        for record in self.log.records(slices):
            if record.ph != "i":
                yield record, None
                continue
            check(record)
            self.events_read += 1
            event = Event(self.events_read, record.name, model.context(record.tid), record.args)
            change = changes.get(record.name)
            if change is not None:
                events.change_state(model, event, change)
            kinds[record.name].apply(model, event)
            yield record, event

    def explain(self, event):
        """What the event did, in words (None where nothing needs saying).
        Asked of the model as it is just after the event, and kept, so that
        every part of a subcommand asking it again gets the same words."""
        if event.explanation is events.NOT_EXPLAINED:
            event.explanation = self.kinds[event.kind].explain(self.model, event)
        return event.explanation

    def following(self, event, line):
        """What line number `line` (from 1) after the first of the event's
        trace means on its own, or None."""
        following = self.kinds[event.kind].following
        return following[line - 1] if line <= len(following) else None

