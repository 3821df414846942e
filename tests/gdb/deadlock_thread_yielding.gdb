# deadlock stopped in the switch by which threadLockAB first yields: it is on
# the ready queue already and `running` is cleared, but its code still
# executes, on its own stack.
mute
break swapcontext
ignore 1 2
run > /dev/null
unmute
report velkthread scheduler
report velkthread backtrace A.owner
