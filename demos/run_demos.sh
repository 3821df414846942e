#!/bin/sh
# Runs each demonstration program once, then each PROGRAM of BINDIR named
# (the worked examples, which take no arguments), each headed by its
# command line; exits with 1 if any of them fails.
# Usage: run_demos.sh BINDIR [PROGRAM...]
bin=${1:?usage: run_demos.sh BINDIR [PROGRAM...]}
shift
status=0
while read -r program args; do
    printf '\n$ %s/%s%s\n' "$bin" "$program" "${args:+ $args}"
    # shellcheck disable=SC2086 # the arguments are meant to split
    "$bin/$program" $args || status=1
done <<'LIST'
yield_loop 2
counter 3 2
two_counters 3 2
lock_handoff
deadlock
cond_order
cond_wake
ping_pong
line_printer
LIST
for program in "$@"; do
    printf '\n$ %s/%s\n' "$bin" "$program"
    "$bin/$program" || status=1
done
exit $status
