# deadlock once thread_waitall has returned, two waiting queues damaged:
# A's points at memory that cannot be read, and the node after B's first
# waiter is a wild pointer.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
set var A.waiting = (queue_t *) 0x18
set var B.waiting->head->next = (queue_node *) 0x28
unmute
report velkthread locks
report print A
report print B
report print *B.waiting
report velkthread stuck
