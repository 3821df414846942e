"""Where a picture's labels go without covering one another: each row of a
picture (a band of height one label) keeps the spans of x taken in it,
by labels placed and by obstacles (an arrow crossing the row); a label is
placed at the first of its candidate spans that is free, or left out."""

import bisect


class Rows:
    """The taken spans of each row, by the row's key: per row, sorted
    starts and ends of spans that do not overlap (obstacles that overlap
    are merged into one span)."""

    def __init__(self):
        self._rows = {}

    def free(self, row, x1, x2):
        """Whether nothing in the row takes any of x1..x2."""
        spans = self._rows.get(row)
        if spans is None:
            return True
        starts, ends = spans
        i = bisect.bisect_right(ends, x1)  # the first span ending after x1
        return i == len(starts) or starts[i] >= x2

    def take(self, row, x1, x2):
        """Marks x1..x2 of the row taken, merging what it overlaps."""
        starts, ends = self._rows.setdefault(row, ([], []))
        i = bisect.bisect_left(ends, x1)
        j = bisect.bisect_right(starts, x2)
        if i < j:
            x1, x2 = min(x1, starts[i]), max(x2, ends[j - 1])
        starts[i:j] = [x1]
        ends[i:j] = [x2]

    def first_free(self, row, x1, x2, w):
        """The least x from x1 on where a span of w to x + w <= x2 is free
        in the row, or None."""
        spans = self._rows.get(row)
        if spans is None:
            return x1 if x1 + w <= x2 else None
        starts, ends = spans
        x = x1
        i = bisect.bisect_right(ends, x)
        while x + w <= x2:
            if i == len(starts) or starts[i] >= x + w:
                return x
            x = ends[i]
            i += 1
        return None

    def place(self, candidates):
        """The first candidate (row, x1, x2, ...) whose span is free, now
        taken; None when every one is taken."""
        for candidate in candidates:
            row, x1, x2 = candidate[:3]
            if self.free(row, x1, x2):
                self.take(row, x1, x2)
                return candidate
        return None
