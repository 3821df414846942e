# deadlock after thread_waitall has returned -1, seen in a core file: no
# process runs, and the parked contexts are unwound all the same.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
as-core
unmute
report velkthread
frames velkthread backtrace
report velkthread stuck
