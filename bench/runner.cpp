#include "runner.h"

#include <algorithm>

namespace bench {

namespace {

// Keeps what Google Benchmark reports of the one run it was asked for.
class LastRun : public benchmark::BenchmarkReporter {
   public:
    bool ReportContext(const Context & /*unused*/) override { return true; }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                iterations = run.iterations;
                ns = run.GetAdjustedCPUTime();
                error = run.error_occurred ? run.error_message : "";
            }
        }
    }

    benchmark::IterationCount iterations = 0;
    double ns = 0;
    std::string error = "it did not run";
};

// One run of `benchmark` by Google Benchmark, for `iterations` operations or,
// with 0, for as many as last --benchmark_min_time.
LastRun run_once(const Benchmark &benchmark, benchmark::IterationCount iterations) {
    benchmark::ClearRegisteredBenchmarks();
    benchmark::internal::Benchmark *registered =
        benchmark::RegisterBenchmark(benchmark.name.c_str(), benchmark.run);
    registered->Unit(benchmark::kNanosecond)->Repetitions(1);
    if (iterations > 0) {
        registered->Iterations(iterations);
    }
    LastRun reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, ".");
    return reporter;
}

std::string workload_of(const Benchmark &benchmark) {
    return benchmark.name.substr(0, benchmark.name.find('/'));
}

}  // namespace

Results run_rounds(const std::vector<const Benchmark *> &selected, int rounds,
                   benchmark::IterationCount iterations, std::ostream &progress) {
    // Workload by workload, so that the implementations of one workload run
    // next to each other in every round.
    std::vector<std::vector<const Benchmark *>> groups;
    for (const Workload &workload : kWorkloads) {
        std::vector<const Benchmark *> group;
        for (const Benchmark *benchmark : selected) {
            if (workload_of(*benchmark) == workload.name) {
                group.push_back(benchmark);
            }
        }
        if (!group.empty()) {
            groups.push_back(group);
        }
    }

    Results results;
    std::map<std::string, benchmark::IterationCount> calibrated;
    for (const Benchmark *benchmark : selected) {
        const benchmark::IterationCount fixed = iterations > 0 ? iterations : benchmark->iterations;
        if (fixed > 0) {
            calibrated[benchmark->name] = fixed;
            continue;
        }
        const LastRun run = run_once(*benchmark, 0);
        calibrated[benchmark->name] = run.iterations;
        results[benchmark->name].error = run.error;
    }
    progress << "  " << rounds << " rounds: " << std::flush;
    for (int round = 0; round < rounds; round++) {
        for (std::vector<const Benchmark *> &group : groups) {
            for (const Benchmark *benchmark : group) {
                Series &series = results[benchmark->name];
                if (!series.error.empty() || (benchmark->rounds > 0 && round >= benchmark->rounds)) {
                    continue;
                }
                const LastRun run = run_once(*benchmark, calibrated[benchmark->name]);
                series.error = run.error;
                series.ns.push_back(run.ns);
            }
            // No implementation is always the first or the last of its group.
            std::rotate(group.begin(), group.begin() + 1, group.end());
        }
        progress << '.' << std::flush;
    }
    progress << '\n';
    return results;
}

}  // namespace bench
