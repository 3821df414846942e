# line_printer once thread_waitall has returned -1: thread1 sleeps on
# ready1, and no thread is left to signal it.
mute
tbreak main
run-quiet
stop-at main Deadlock occurred
continue
unmute
report velkthread conditions
frames velkthread backtrace
report velkthread stuck
