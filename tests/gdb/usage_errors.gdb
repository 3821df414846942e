# deadlock stopped once thread_waitall has returned, and commands given
# what they do not take: a subcommand velkthread does not have, an
# abbreviation, and an argument to a command that takes none, each refused
# rather than ignored.
mute
tbreak main
run-quiet
stop-at main Deadlock detected
continue
unmute
report velkthread nosuch
report velkthread contexts everything
report velkthread stuck A
report velkthread sched
report velkthread scheduler
