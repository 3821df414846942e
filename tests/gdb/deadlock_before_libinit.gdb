# deadlock stopped before thread_libinit: no library state and no lock set
# up yet; every command says so.
mute
tbreak thread_libinit
run-quiet
unmute
report velkthread
report velkthread scheduler
report velkthread contexts
report velkthread locks
report velkthread conditions
report velkthread backtrace
report velkthread stuck
report print A
