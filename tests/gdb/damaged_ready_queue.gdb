# deadlock stopped on entering thread_waitall, both threads ready: first the
# ready queue's nodes made to loop, then the ready queue itself a pointer to
# memory that cannot be read.
mute
tbreak thread_waitall
run-quiet
set var ready->head->next->next = ready->head
unmute
report velkthread scheduler
report print *ready
mute
set var ready = (queue_t *) 0x98
unmute
report velkthread scheduler
report velkthread stuck
