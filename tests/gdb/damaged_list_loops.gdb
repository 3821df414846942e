# deadlock once thread_waitall has returned, its list of contexts made to
# loop without coming back to its head: the last thread's record leads to
# the main thread's again. Every command reads the list once round, says
# where it loops, and shows the rest.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
set $main = velkthread::scheduler_info.next
set $ab = $main->next
set $ba = $ab->next
set var $ba->next = $main
unmute
report velkthread
frames velkthread backtrace
report velkthread stuck
