// The report: Google Benchmark's usual table, then a summary that sets each
// library against its floor and against the targets.
#ifndef VELKTHREAD_BENCH_REPORT_H
#define VELKTHREAD_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// CPU time per operation of one benchmark: the median of its repetitions, or
// its one run when it ran once.
struct Figure {
    double ns = 0;
    bool median = false;
    std::string error;
};

// Prints the usual console table and keeps each benchmark's figure.
class SummaryReporter : public benchmark::ConsoleReporter {
   public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run> &runs) override;

    // By benchmark name ("<workload>/<implementation>").
    std::map<std::string, Figure> figures;
    long repetitions = 1;
};

// Resident memory per parked thread of one implementation, in KiB (negative
// when the measurement failed).
struct ParkedMemory {
    const char *implementation;
    double first;
    double again;
};

void print_summary(std::ostream &out, const SummaryReporter &reporter,
                   const std::vector<ParkedMemory> &memory);

}  // namespace bench

#endif  // VELKTHREAD_BENCH_REPORT_H
