// Timing in rounds. This machine's speed wanders, by 10 to 40 % from one
// second to the next, as other work comes and goes. A library timed at one
// moment and its floor at another can therefore differ by more than the
// library's own work, and even medians of many repetitions flip between the
// machine's fast and slow spells. So the benchmarks are timed in rounds: a
// round runs every benchmark once, the implementations of one workload next
// to each other, and every ratio is taken within a round before the median
// over the rounds is taken.
#ifndef VELKTHREAD_BENCH_RUNNER_H
#define VELKTHREAD_BENCH_RUNNER_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

// A benchmark's times, one per round, in nanoseconds of CPU time per
// operation.
struct Series {
    std::vector<double> ns;
    std::string error;  // why a run failed; no further runs then
};

using Results = std::map<std::string, Series>;

// Runs each selected benchmark once to let Google Benchmark find how many
// operations last --benchmark_min_time (unless `iterations` or the benchmark
// fixes that), then `rounds` rounds. Prints a dot per round on `progress`.
Results run_rounds(const std::vector<const Benchmark *> &selected, int rounds,
                   benchmark::IterationCount iterations, std::ostream &progress);

}  // namespace bench

#endif  // VELKTHREAD_BENCH_RUNNER_H
