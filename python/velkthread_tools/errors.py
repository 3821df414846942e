"""The one kind of failure the tools report to their user: a sentence that
says what is wrong, and the exit status it ends with; and the signal that
interrupts them."""


class ToolError(Exception):
    """A failure the user is told about in one line (never a traceback).

    status: the exit status (2: a bad command line, or an input that cannot
    be read as what it should be; 1: the result could not be written)."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


class Interrupted(Exception):
    """SIGTERM, raised by the tool's handler (Ctrl-C is KeyboardInterrupt):
    what runs is stopped and its folder removed; status: 128 + the signal."""

    def __init__(self, status):
        super().__init__()
        self.status = status
