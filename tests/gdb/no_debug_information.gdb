# deadlock under a gdb that reads no debug information (-readnever), which
# is how it sees a library built without any: first stopped before the
# program has loaded the library, then once it has. Each command says what
# is missing and how to build the library with it.
mute
run-quiet starti
unmute
report velkthread
mute
tbreak thread_waitall
continue
unmute
report velkthread
report velkthread backtrace
