# A thread whose entry function is known by its symbol alone, a name that
# holds ESC ] 0 ; ... BEL: every command shows the control characters as
# escapes, so the terminal's title stays as it is.
mute
tbreak thread_waitall
run-quiet
unmute
report velkthread contexts
report print *ready
