# holds() locks vault.guard_\xe9 and returns; blocks() blocks on it. gdb's
# Python cannot give struct Vault's members, one name not being UTF-8: the
# extension says so once, and names the lock by its offset in vault.
mute
tbreak main
run-quiet
stop-at wait_and_report printf
continue
unmute
report velkthread locks
report velkthread contexts
report velkthread stuck
