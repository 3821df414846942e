# yield_loop 40 stopped on entering thread_waitall: forty threads are ready.
# "set print elements" limits how many of a queue's elements print reads
# and shows.
mute
tbreak thread_waitall
run-quiet
unmute
set print elements 4
report print *ready
set print elements 200
report print *ready
