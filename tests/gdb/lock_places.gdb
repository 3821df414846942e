# Locks and conditions kept in a structure member, an array of structures,
# a function's static and on the heap; holdAll holds every lock and sleeps,
# and a thread is blocked on each lock.
mute
tbreak main
run-quiet
stop-at wait_and_report std::printf
continue
unmute
report velkthread locks
report velkthread conditions
report print account
report print shelves[0]
report velkthread stuck
