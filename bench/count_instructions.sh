#!/usr/bin/env bash
# Instructions per operation, counted by callgrind, for velkthread and its
# floor: a figure that, unlike time, does not depend on what else the machine
# is doing. Each benchmark runs twice, for 10,000 and for 30,000 operations, and
# the difference is divided by 20,000, so that starting and ending the threads
# cancels out. Only user-space instructions are counted: the system calls
# (write, rt_sigprocmask) that dominate the time count as one instruction each.
#
# Every workload is counted except the round robin of 100,000 threads, which
# takes callgrind minutes; a regex that names it counts it too. The table goes
# to standard output, and what is being counted to standard error.
#
# Usage: bench/count_instructions.sh [path/to/velkthread_bench] [workload regex]
set -euo pipefail

bench=${1:-build-bench/bin/velkthread_bench}
mapfile -t listed < <(sed -n '/kWorkloads\[\] = {/,/^};/p' "$(dirname "$0")/bench.h" |
    grep -o '{"[a-z_0-9]*", "' | cut -d'"' -f2)
if (($# >= 2)); then
    mapfile -t workloads < <(printf '%s\n' "${listed[@]}" | grep -E -- "$2")
else
    mapfile -t workloads < <(printf '%s\n' "${listed[@]}" | grep -v -x yield_100000)
fi
if ((${#workloads[@]} == 0)); then
    echo "count_instructions.sh: no workload matches $2" >&2
    exit 2
fi

count() {  # benchmark name, operations
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --parked_memory=false --rounds=1 \
        --benchmark_filter="^$1(/|\$)" --iterations="$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *//p'
}

# On a terminal the progress is one line, rewritten; elsewhere a line a step.
progress() {
    if [[ -t 2 ]]; then
        printf '\r\033[K%s' "$1" >&2
    else
        printf '%s\n' "$1" >&2
    fi
}

printf '%-20s %12s %12s %12s\n' workload velkthread floor "library's own"
row=0
for workload in "${workloads[@]}"; do
    row=$((row + 1))
    per_operation=()
    for implementation in velkthread floor; do
        counts=()
        for operations in 10000 30000; do
            progress "counting $row of ${#workloads[@]}: $workload/$implementation, $operations operations"
            counts+=("$(count "$workload/$implementation" "$operations")")
        done
        per_operation+=($(((counts[1] - counts[0]) / 20000)))
    done
    if [[ -t 2 ]]; then
        printf '\r\033[K' >&2
    fi
    printf '%-20s %12d %12d %12d\n' "$workload" "${per_operation[0]}" "${per_operation[1]}" \
        $((per_operation[0] - per_operation[1]))
done
