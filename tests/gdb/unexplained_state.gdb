# deadlock on entering thread_waitall, the extension made to need a state
# the library has not got ("parked"), as when the library renames one of
# its states: every command that reads the contexts names it, in one line,
# and print shows a lock as its fields.
mute
tbreak thread_waitall
run-quiet
python import velkthread_tools.gdb.debug_info as info; info.STATES_EXPLAINED += ("parked",); info.forget()
unmute
report velkthread contexts
report velkthread stuck
report print A
