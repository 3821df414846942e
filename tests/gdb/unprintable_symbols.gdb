# Threads, a lock and a condition known by their symbols alone, names that
# hold ESC ] 0 ; ... BEL, U+202E or a byte that is not UTF-8: every command
# and printer shows them, each such character as an escape, so that the
# terminal's title stays as it is and its lines read as they are written.
# First with the threads created and not yet run, then stuck: the sleeper
# asleep on the condition, the holder finished with the lock, the blocker
# blocked on it.
mute
tbreak thread_waitall
run-quiet
unmute
report velkthread contexts
report print *ready
mute
stop-at wait_and_report std::printf
continue
unmute
report velkthread
report velkthread scheduler
report velkthread contexts
report velkthread locks
report velkthread conditions
frames velkthread backtrace
report velkthread stuck
report print *(lock_t *) velkthread::scheduler_info.previous->waits_for
report print *(cond_t *) velkthread::scheduler_info.next->next->waits_for
