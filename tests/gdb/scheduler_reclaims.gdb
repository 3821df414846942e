# counter 3 2 stopped in the scheduler as it reclaims the first thread to
# finish: first where it says "killing peasent" (the thread has returned,
# its record not freed yet), then as it takes the next context off the
# ready queue: `running` still names the freed record. Last, once
# thread_waitall has returned: every thread made is listed, all freed.
mute
tbreak main
run-quiet
stop-at thread_watcher killing peasent
continue
unmute
report velkthread scheduler
report velkthread contexts
frames velkthread backtrace running
mute
tbreak Dequeue
continue
unmute
report velkthread scheduler
report velkthread contexts
frames velkthread backtrace
report velkthread backtrace running
mute
stop-at main Number of increments
continue
unmute
report velkthread contexts
