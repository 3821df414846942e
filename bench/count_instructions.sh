#!/usr/bin/env bash
# Instructions per operation, counted by callgrind, for velkthread and its
# floor: a figure that, unlike time, does not depend on what else the machine
# is doing. Each benchmark runs twice, for 10,000 and for 30,000 operations, and
# the difference is divided by 20,000, so that starting and ending the threads
# cancels out. Only user-space instructions are counted: the system calls
# (write, rt_sigprocmask) that dominate the time count as one instruction each.
#
# Usage: bench/count_instructions.sh [path/to/velkthread_bench] [workload regex]
set -euo pipefail

bench=${1:-build-bench/bin/velkthread_bench}
filter=${2:-.}
workloads=$(grep -o '{"[a-z_0-9]*", "' "$(dirname "$0")/bench.h" | cut -d'"' -f2 | grep -E -- "$filter")

count() {  # benchmark name, operations
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --parked_memory=false --rounds=1 \
        --benchmark_filter="^$1(/|\$)" --iterations="$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *//p'
}

# Each row takes callgrind a few seconds per run: the progress goes to
# standard error, so that standard output holds the table alone.
rows=$(wc -w <<<"$workloads")
row=0
printf '%-16s %12s %12s %12s\n' workload velkthread floor "library's own"
for workload in $workloads; do
    row=$((row + 1))
    printf 'counting %s (%d of %d)...\n' "$workload" "$row" "$rows" >&2
    per_operation=()
    for implementation in velkthread floor; do
        few=$(count "$workload/$implementation" 10000)
        many=$(count "$workload/$implementation" 30000)
        per_operation+=($(((many - few) / 20000)))
    done
    printf '%-16s %12d %12d %12d\n' "$workload" "${per_operation[0]}" "${per_operation[1]}" \
        $((per_operation[0] - per_operation[1]))
done
