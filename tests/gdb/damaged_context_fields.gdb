# deadlock once thread_waitall has returned, with wild fields in the
# records: the first thread waits on a lock at an address that cannot be
# read, the second is in a state the library has no name for and has no
# entry function anyone knows, the main thread's record names a ucontext_t
# that cannot be read, and running names no context.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
set $main = velkthread::scheduler_info.next
set $ab = $main->next
set $ba = $ab->next
set var $ab->waits_for = (void *) 0x30
set var $ba->state = (velkthread::context_state) 42
set var $ba->entry = (velkthread::entry_function) 0x40
set var $main->context = (ucontext_t *) 0x60
set var running = (ucontext_t *) 0x50
unmute
report velkthread
report velkthread stuck
frames velkthread backtrace
report velkthread backtrace running
