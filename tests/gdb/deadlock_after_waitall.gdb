# deadlock stopped in main once thread_waitall has returned -1: each thread
# holds one lock and waits for the other, and nothing is ready.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
unmute
report velkthread
report print A
report print B
frames velkthread backtrace A.owner
frames velkthread backtrace B.owner
report velkthread stuck
