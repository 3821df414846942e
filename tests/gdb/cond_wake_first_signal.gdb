# cond_wake stopped in its first thread_signal: the five threadOne threads
# sleep on condWait in the order they went to sleep, and threadTwo, which
# signals, holds lockCond. Each parked context is shown at the call that
# parked it: the scheduler at its switch to threadTwo, the main thread in
# thread_waitall, the sleepers in thread_wait.
mute
tbreak thread_signal
run-quiet
unmute
report velkthread
report print condWait
report print *condWait.waiting
report print lockCond
frames velkthread backtrace condWait.waiting->head->data
frames velkthread backtrace
report velkthread stuck
