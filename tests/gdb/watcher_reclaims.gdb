# counter 3 2 stopped in the scheduler as it reclaims the first thread to
# finish: first where it says "killing peasent" (the thread has returned,
# its record not freed yet), then right after the free, while `running`
# still names the freed record, before the next context is taken.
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
stop-at thread_watcher thread_ctr--
continue
unmute
report velkthread scheduler
report velkthread contexts
frames velkthread backtrace
report velkthread backtrace running
