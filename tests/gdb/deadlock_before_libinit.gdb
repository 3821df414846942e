# deadlock stopped before thread_libinit: no library state and no lock set
# up yet.
mute
tbreak thread_libinit
run > /dev/null
unmute
report velkthread
report print A
