# deadlock stopped in threadLockAB's first yield, as it switches to the
# scheduler: it is on the ready queue already and `running` is cleared, but
# its code still executes, on its own stack.
mute
tbreak thread_yield
run-quiet
tbreak swapcontext
continue
unmute
report velkthread scheduler
report velkthread contexts
report velkthread backtrace A.owner
