"""Backtraces of parked contexts.

gdb is made to unwind a parked context as the caller of a frame of its own
(ParkedContextUnwinder), and the frames it finds are shown as gdb's
backtrace shows them, except the library's own: the program's frames and
the library calls it made are what a person debugging it needs, and the
library's internal helpers are one line, INSIDE_LIBRARY. What a frame shows
is found once for each code address (gdb's symbol lookups are the dear
part), so thousands of contexts parked at the same few places cost little
more than their unwinding."""

import gdb
import gdb.unwinder

from ..names import bare_function_name
from .debug_info import block_start, cached, library_objfile, objfile_name, symbol_start
from .reports import doing
from .text import can_look_up, gdb_text

# Deeper than this, a parked context's stack is cut short.
MAX_FRAMES = 64

# What stands for the frames of the library's own functions in a backtrace.
INSIDE_LIBRARY = "    ... inside the library"


class FrameId:
    """The identity of the frame the parked view starts from."""

    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class ParkedContextUnwinder(gdb.unwinder.Unwinder):
    """While a parked context is viewed, the first frame gdb asks it about
    is given the registers saved in the context's record as its caller's.
    gdb then unwinds the parked stack from there as it unwinds any caller:
    a saved instruction pointer is a return address, so it shows the call
    that parked the context. Nothing is written to the program, so this
    works on a core file too. It is enabled only from the start of a view
    until it has taken over that frame."""

    def __init__(self):
        super().__init__("velkthread parked context")
        self.enabled = False
        self.saved = []  # [(register name, gdb.Value)] of the context viewed
        self.level = None  # the level of the frame it took over

    def view(self, saved):
        self.saved, self.level, self.enabled = saved, None, True

    def __call__(self, pending_frame):
        self.level, self.enabled = pending_frame.level(), False
        # The frame is given the lowest stack address there is, so that gdb,
        # which expects a caller's frame above its callee's on one stack,
        # accepts the parked stack (anywhere in memory) as its caller.
        info = pending_frame.create_unwind_info(FrameId(LOWEST, pending_frame.read_register("rip")))
        for name, value in self.saved:
            info.add_saved_register(name, value)
        return info


LOWEST = gdb.Value(0)
UNWINDER = ParkedContextUnwinder()


class FrameKind:
    """What a frame at one code address shows, found once per address (and
    per place in a chain of inlined calls there)."""

    def __init__(self, frame, library_file):
        function = frame.function()
        pc = frame.pc()
        solib = gdb_text(gdb.solib_name, pc)
        self.in_library = solib is not None and solib == library_file
        self.public = False
        self.function_start = None
        self.arguments = []
        self.line_start = None
        if function is None:  # known by its symbol alone
            self.name = gdb_text(frame.name) or "??"
            self.location = " from %s" % solib if solib else ""
            self.function_start = symbol_start(pc)
            return
        self.name = bare_function_name(gdb_text(lambda: function.print_name))
        # The library's interface is plain C: its functions have external
        # linkage and no namespace. Everything else in it is its own.
        if self.in_library and "::" not in self.name and can_look_up(self.name):
            public = gdb.lookup_global_symbol(self.name)
            self.public = public is not None and public.line == function.line
        self.function_start = block_start(function)
        sal = frame.find_sal()
        if sal.symtab is not None:
            self.location = " at %s:%d" % (gdb_text(lambda: sal.symtab.filename), sal.line)
            self.line_start = sal.pc
        else:
            self.location = " from %s" % solib if solib else ""
        block = frame.block()
        while block is not None and block.function is None:
            block = block.superblock
        if block is not None:
            self.arguments = [symbol for symbol in block if symbol.is_argument]

    def internal(self):
        return self.in_library and not self.public


def _argument_text(frame, symbol, style):
    name = gdb_text(lambda: symbol.print_name)
    if style == "none":
        return name + "=..."
    try:
        value = frame.read_var(symbol)
        kind = value.type.strip_typedefs()
        if style == "scalars" and kind.code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION, gdb.TYPE_CODE_ARRAY):
            text = "..."
        else:
            text = gdb_text(value.format_string)  # a pointer shows the symbol it points to
    except gdb.error as error:
        text = "<error reading variable: %s>" % error
    return "%s=%s" % (name, text)


def frame_line(number, frame, kind, address_shown, style):
    """A frame as gdb's backtrace shows it, under gdb's "print
    frame-arguments" setting (STYLE)."""
    if kind.arguments and style == "presence":
        arguments = "..."
    elif style == "presence":
        arguments = ""
    else:
        arguments = ", ".join(_argument_text(frame, symbol, style) for symbol in kind.arguments)
    address = "%#018x in " % frame.pc() if address_shown else ""
    return "#%-3d%s%s (%s)%s" % (number, address, kind.name, arguments, kind.location)


class BacktraceView:
    """One command's views of parked contexts: gdb's settings and selected
    frame are put back when it closes."""

    def __init__(self):
        self.library_file = objfile_name(library_objfile())
        self.kinds = cached().frames  # what a frame shows, by (pc, place among inlined calls)
        self.style = gdb.parameter("print frame-arguments")
        self.selected = gdb.selected_frame().level()
        self.past_main = gdb.parameter("backtrace past-main")
        main = gdb.lookup_global_symbol("main")
        self.main = block_start(main) if main is not None else None
        watcher = gdb.lookup_global_symbol("thread_watcher")
        self.thread_watcher = block_start(watcher) if watcher is not None else None
        # gdb unwinds no frame past main unless told to, and the frame the
        # views start from may be main's.
        gdb.execute("set backtrace past-main on", to_string=True)

    def close(self):
        UNWINDER.enabled = False
        gdb.execute("set backtrace past-main %s" % ("on" if self.past_main else "off"), to_string=True)
        gdb.invalidate_cached_frames()
        frame = gdb.newest_frame()
        while frame.level() < self.selected and frame.older() is not None:
            frame = frame.older()
        frame.select()

    def kind(self, frame, position):
        key = (frame.pc(), position)
        kind = self.kinds.get(key)
        if kind is None:
            kind = self.kinds[key] = FrameKind(frame, self.library_file)
        return kind

    def chain(self, context):
        """The parked context's frames, newest first, as (frame, FrameKind),
        down to the one that started the context: main, thread_watcher, or
        the library's start of a thread (a frame of the library's own whose
        caller is in neither the library nor the program); and why gdb
        stopped short of it, or None."""
        UNWINDER.view([(name, gdb.Value(value)) for name, value in context.saved().items()])
        gdb.invalidate_cached_frames()
        chain = []
        entry_seen = False
        try:
            frame = gdb.newest_frame()
            while frame is not None and (UNWINDER.level is None or frame.level() <= UNWINDER.level):
                frame = frame.older()
            while frame is not None and len(chain) < MAX_FRAMES:
                position = 0
                if chain and chain[-1][0].pc() == frame.pc():
                    position = chain[-1][2] + 1
                kind = self.kind(frame, position)
                chain.append((frame, kind, position))
                if kind.function_start is not None and kind.function_start in (self.main, self.thread_watcher):
                    break
                if kind.function_start == context.entry:
                    entry_seen = True
                elif entry_seen and kind.internal():
                    break  # what called the entry function
                older = frame.older()
                if older is None:
                    reason = frame.unwind_stop_reason()
                    if reason not in (gdb.FRAME_UNWIND_NO_REASON, gdb.FRAME_UNWIND_OUTERMOST):
                        return chain, gdb.frame_stop_reason_string(reason)
                elif kind.internal():
                    caller = gdb_text(gdb.solib_name, older.pc())
                    if caller is not None and caller != self.library_file:
                        break
                frame = older
        except gdb.error as error:
            return chain, str(error)
        return chain, None

    def frames(self, context):
        """The lines of a parked context's frames, newest first. The
        library's own frames show as INSIDE_LIBRARY: all of them above its
        first public one (the call that parked the context), whatever they
        called (a tool's interceptor of swapcontext, say) included, and any
        run of them below it."""
        chain, stopped = self.chain(context)
        first = next((i for i, (_, kind, _) in enumerate(chain) if kind.public), 0)
        lines = [INSIDE_LIBRARY] if first > 0 else []
        shown = 0
        for i in range(first, len(chain)):
            frame, kind, _ = chain[i]
            if kind.internal():
                if lines[-1:] != [INSIDE_LIBRARY]:
                    lines.append(INSIDE_LIBRARY)
                continue
            inlined_callee = i > 0 and chain[i - 1][0].type() == gdb.INLINE_FRAME
            address_shown = not inlined_callee and frame.pc() != kind.line_start
            lines.append(frame_line(shown, frame, kind, address_shown, self.style))
            shown += 1
        if stopped is not None:
            lines.append("(gdb cannot unwind further: %s)" % stopped)
        entry_seen = any(kind.function_start == context.entry for _, kind, _ in chain)
        entry = context.library.function_name(context.entry) if context.entry != 0 else None
        if context.is_thread() and entry is not None and not entry_seen and stopped is None:
            lines.append(
                "    (no frame of %s: its call of the library was its last act, which the compiler made a jump)" % entry
            )
        return lines


def backtrace_lines(library, view, context):
    """The lines showing where a context is, headed by its name."""
    if library.executing() is context:
        return [context.title() + ": executing now (its frames are gdb's own: backtrace)"]
    title = "%s: %s" % (context.title(finished=False), doing(library, context))
    if context.registers is None or context.state in ("unstarted", "finished") or not context.has_run():
        return [title]  # no frames to show
    return [title] + view.frames(context)


def backtrace_all(library):
    waiting = library.not_initialised()
    if waiting is not None:
        return [waiting]
    lines = []
    view = BacktraceView()
    try:
        for context in library.contexts().values():
            lines += backtrace_lines(library, view, context) + [""]
    finally:
        view.close()
    if library.is_freed_running(library.running):
        lines += [library.name(library.running) + ": it has no frames any more", ""]
    return lines[:-1]


def backtrace_one(library, context):
    view = BacktraceView()
    try:
        return backtrace_lines(library, view, context)
    finally:
        view.close()
