# deadlock stopped in thread_libinit's makecontext, which prepares the
# scheduler: the library is set up, but the scheduler has not run.
mute
tbreak makecontext
run-quiet
unmute
report velkthread scheduler
report velkthread contexts
frames velkthread backtrace
