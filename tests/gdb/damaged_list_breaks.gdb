# deadlock once thread_waitall has returned, its list of contexts broken
# after the first thread: that record leads to memory that cannot be read.
# The second thread, which holds B and waits for A, is not on the part that
# can be read.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
set $main = velkthread::scheduler_info.next
set $ab = $main->next
set var $ab->next = (velkthread::context_info *) 0x10
unmute
report velkthread
report velkthread stuck
report velkthread backtrace B.owner
