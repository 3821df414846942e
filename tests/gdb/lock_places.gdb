# Locks and conditions kept in a structure member, an array of structures,
# a function's static and on the heap; holdAll holds every lock and sleeps,
# and a thread is blocked on each lock.
mute
tbreak report_waitall
run lock_places > /dev/null
stop-at report_waitall std::printf
continue
unmute
report velkthread locks
report velkthread conditions
report print account
report print shelves[0]
report velkthread stuck
