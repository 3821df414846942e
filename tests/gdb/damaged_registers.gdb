# deadlock once thread_waitall has returned, the registers saved in the
# second thread's record wild: its instruction, stack and frame pointers
# lead nowhere. Its backtrace is the one frame gdb finds, and why it stops.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
set var ((ucontext_t *) B.owner)->uc_mcontext.gregs[16] = 0x80
set var ((ucontext_t *) B.owner)->uc_mcontext.gregs[15] = 0x90
set var ((ucontext_t *) B.owner)->uc_mcontext.gregs[10] = 0x90
unmute
frames velkthread backtrace B.owner
