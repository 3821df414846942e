#!/bin/sh
# Runs the whole suite (the check target): as many tests at once as this
# process may use cores, counted as it starts (nproc counts the cores its
# affinity allows: 2 under taskset -c 0,1, though the machine has more), or
# JOBS when given.
#
# Usage: run_suite.sh CTEST [JOBS]
set -eu

ctest=$1 jobs=${2:-}
if [ -z "$jobs" ]; then
    jobs=$(nproc)
fi
exec "$ctest" --output-on-failure --no-tests=error --parallel "$jobs"
