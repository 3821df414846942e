# holdAndReturn locks L and returns; blockOnL blocks on L; thread_waitall
# returns -1. L's holder is a finished thread, kept (without its stack) while
# it holds L.
mute
tbreak main
run-quiet
stop-at wait_and_report std::printf
continue
unmute
report velkthread
report print L
frames velkthread backtrace
report velkthread backtrace L.owner
report velkthread stuck
