# cond_wake stopped as the scheduler first runs, called up by thread_waitall:
# the main thread has given up the processor and is parked.
mute
tbreak thread_watcher
run-quiet
unmute
report velkthread scheduler
frames velkthread backtrace master
report velkthread backtrace &bigbrother
