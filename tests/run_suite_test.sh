#!/bin/sh
# The check target's count of the tests it runs at once (run_suite.sh), with
# echo in place of ctest so that the command line it would run is printed:
# under an affinity of one core and of two (taskset), the cores allowed,
# whatever the machine has; a count given, as given. Each case's whole
# output and exit status are compared. Exit status 77 (a skip) without
# taskset.
#
# Usage: run_suite_test.sh RUN_SUITE
set -u

run_suite=$1
if ! command -v taskset >/dev/null 2>&1; then
    echo "taskset is not installed (Debian: util-linux): the count of cores is not tested" >&2
    exit 77
fi

failed=0
# CORES GIVEN EXPECTED_JOBS
while read -r cores given expected; do
    [ "$given" = - ] && given=
    status=0
    output=$(taskset -c "$cores" sh "$run_suite" echo "$given" 2>&1) || status=$?
    wanted="--output-on-failure --no-tests=error --parallel $expected"
    if [ "$status" != 0 ] || [ "$output" != "$wanted" ]; then
        echo "on cores $cores, given '${given}': printed '$output', status $status; expected '$wanted', status 0" >&2
        failed=1
    fi
done <<'CASES'
0 - 1
0,1 - 2
0,1 5 5
CASES
exit $failed
