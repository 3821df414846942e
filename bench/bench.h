// What the pieces of the benchmark program share: the workloads every
// implementation runs, the implementations, and the figures they report.
//
// Each benchmark is named "<workload>/<implementation>", e.g.
// "lock_handoff/velkthread", so that a filter can pick a workload or an
// implementation, and so that the summary can put a library beside its floor.
#ifndef VELKTHREAD_BENCH_H
#define VELKTHREAD_BENCH_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Threads in the large round robin, and threads parked on one lock in the
// memory figure.
constexpr int kManyThreads = 10000;

// Every implementation's threads get the stack velkthread gives its own
// (STACKSIZE), so that stack memory is compared like for like.
constexpr std::size_t kStackBytes = 262144;

// The workloads, in the order the summary lists them. Every implementation
// reports one time per operation:
//  yield_2, yield_10000  one yield in a round robin of 2 or 10,000 threads;
//  lock_free             one lock and unlock of a free lock;
//  lock_handoff          one release that hands a lock to the thread blocked
//                        on it (the holder yields while holding);
//  cond_pingpong         one signal and wait between two threads;
//  create                one thread created, run to completion (it returns
//                        at once) and reclaimed.
struct Workload {
    const char *name;
    const char *label;
};
inline constexpr Workload kWorkloads[] = {
    {"yield_2", "yield, 2 threads"},
    {"yield_10000", "yield, 10,000 threads"},
    {"lock_free", "lock + unlock, free lock"},
    {"lock_handoff", "lock hand-off"},
    {"cond_pingpong", "signal + wait ping-pong"},
    {"create", "create, run, reclaim"},
};

// A benchmark: one workload on one implementation, named
// "<workload>/<implementation>".
struct Benchmark {
    std::string name;
    std::function<void(benchmark::State &)> run;
    // Operations per run where the implementation must fix it; 0 lets Google
    // Benchmark find how many take --benchmark_min_time.
    benchmark::IterationCount iterations = 0;
    // Timed in the first round only, where one run takes too long to repeat.
    bool once = false;
};

// Every benchmark added, in the order added.
inline std::vector<Benchmark> &benchmarks() {
    static std::vector<Benchmark> all;
    return all;
}

inline Benchmark &add(const char *workload, const char *implementation,
                      std::function<void(benchmark::State &)> run) {
    benchmarks().push_back({std::string(workload) + "/" + implementation, std::move(run)});
    return benchmarks().back();
}

// Each implementation adds its benchmarks. The peers exist only when
// their packages were found at configuration time.
void register_velkthread();
void register_floor();
#if defined(VELKTHREAD_BENCH_PTH)
// Pth's scheduler visits every thread at every dispatch, so with `many` false
// the workload with 10,000 threads is left out: it would take Pth minutes.
void register_pth(bool many);
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
void register_boost_fiber();
#endif

// Parks kManyThreads threads on one lock, returns the growth of resident
// memory per parked thread in KiB, then releases them and lets them finish.
// The caller runs each in a fresh process (see main.cpp), since memory that
// another measurement freed would be found resident already.
double parked_kib_velkthread();
#if defined(VELKTHREAD_BENCH_PTH)
double parked_kib_pth();
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
double parked_kib_boost_fiber();
#endif

// Bytes of this process's memory that are resident now.
double resident_bytes();

}  // namespace bench

#endif  // VELKTHREAD_BENCH_H
