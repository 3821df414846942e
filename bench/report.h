// The report: times per operation, each library against its floor, the
// peers, and the memory of parked threads, held against the targets.
#ifndef VELKTHREAD_BENCH_REPORT_H
#define VELKTHREAD_BENCH_REPORT_H

#include <ostream>
#include <vector>

#include "runner.h"

namespace bench {

// Resident memory per parked thread of one implementation, in KiB (negative
// when the measurement failed).
struct ParkedMemory {
    const char *implementation;
    double first;
    double again;
};

// Prints the report on `out`, and draws the cost curve of a yield on
// `curve_svg` unless it is null.
void print_report(std::ostream &out, const Results &results, const std::vector<ParkedMemory> &memory,
                  std::ostream *curve_svg);

}  // namespace bench

#endif  // VELKTHREAD_BENCH_REPORT_H
