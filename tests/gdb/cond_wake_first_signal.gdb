# cond_wake stopped in its first thread_signal: the five threadOne threads
# sleep on condWait in the order they went to sleep, and threadTwo, which
# signals, holds lockCond.
mute
tbreak thread_signal
run > /dev/null
unmute
report velkthread
report print condWait
report print *condWait.waiting
report print lockCond
frames velkthread backtrace condWait.waiting->head->data
frames velkthread backtrace
