# deadlock stopped on entering thread_waitall: both threads are ready but have
# never run, and the scheduler has not started.
mute
tbreak thread_waitall
run-quiet
unmute
report velkthread
report print *ready
frames velkthread backtrace
report velkthread stuck
