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
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Threads in the large workloads (the round robin, the queue of waiters on
// one lock, the sleepers on one condition), and threads parked on one lock in
// the memory figure.
constexpr int kManyThreads = 10000;

// Every implementation's threads get the stack velkthread gives its own
// (STACKSIZE), so that stack memory is compared like for like.
constexpr std::size_t kStackBytes = 262144;

// Resident memory per parked thread, at most.
constexpr double kMemoryTargetKiB = 16;

// The workloads, in the order the summary lists them. Every implementation
// reports one time per operation:
//  yield_N               one yield in a round robin of N threads (the cost
//                        curve, kCurveThreads);
//  lock_free             one lock and unlock of a free lock;
//  lock_handoff          one release that hands a lock to the thread blocked
//                        on it (the holder yields while holding);
//  lock_handoff_10000    the same with 10,000 threads, so that the lock goes
//                        to the oldest of 9,999 waiters;
//  cond_pingpong         one signal and wait between two threads;
//  cond_signal_10000     the same with 10,000 threads: a signal wakes the
//                        oldest of 9,999 sleepers, which signals the next;
//  create                one thread created, run to completion (it returns
//                        at once) and reclaimed.
// Each workload with a target holds velkthread / floor to at most `target`
// and aims for `goal` (0: no goal of its own). A workload among 10,000
// threads is held instead against the same workload among 2 (`among_two`):
// its velkthread / floor at most that of the 2, within each round. The
// threads that have waited longest are the coldest in every cache, and the
// library knows which one it will switch to next where its floor does not,
// so it must lose no more than its floor to so many threads. How much the
// floor loses depends on what else the machine is doing (a busy L3 costs it
// a third, a quiet one a tenth), so no fixed ratio to it is a property of
// the library.
struct Workload {
    const char *name;
    const char *label;
    double target;  // 0: a point of the cost curve only, held to nothing
    double goal;
    const char *among_two = nullptr;
};
inline constexpr Workload kWorkloads[] = {
    {"yield_2", "yield, 2 threads", 1.10, 1.05},
    {"yield_10", "yield, 10 threads", 0, 0},
    {"yield_100", "yield, 100 threads", 0, 0},
    {"yield_1000", "yield, 1,000 threads", 0, 0},
    {"yield_10000", "yield, 10,000 threads", 0, 0, "yield_2"},
    {"yield_100000", "yield, 100,000 threads", 0, 0},
    {"lock_free", "lock + unlock, free lock", 1.10, 1.05},
    {"lock_handoff", "lock hand-off", 1.10, 1.05},
    {"lock_handoff_10000", "hand-off, 10,000 waiting", 0, 0, "lock_handoff"},
    {"cond_pingpong", "signal + wait ping-pong", 1.10, 1.05},
    {"cond_signal_10000", "signal, 10,000 asleep", 0, 0, "cond_pingpong"},
    {"create", "create, run, reclaim", 1.10, 1.05},
};

// The cost curve: a yield among so many threads (the workloads yield_N).
inline constexpr int kCurveThreads[] = {2, 10, 100, 1000, 10000, 100000};

// The yield among kManyThreads against the yield between 2, at most
// kScalingTarget, aiming for kScalingGoal: a turn should cost the same however
// many threads wait for theirs.
constexpr double kScalingTarget = 1.5;
constexpr double kScalingGoal = 1.3;

inline std::string yield_workload(int threads) {
    return "yield_" + std::to_string(threads);
}

// The round robin of the largest point of the curve is timed for a fixed
// number of yields (two turns of every thread) in this many rounds only:
// starting and ending 100,000 threads takes longer than the yields, and their
// stacks take a gigabyte or so of memory while they exist.
constexpr int kLargestCurveRounds = 5;
bool enough_memory_for(benchmark::State &state, int threads);

// The peer libraries, and whether this build has them: they are compared
// only where their Debian packages were installed when CMake configured the
// build.
struct Peer {
    const char *name;
    const char *label;
    const char *package;
    bool built;
};
#if defined(VELKTHREAD_BENCH_PTH)
inline constexpr bool kBuiltWithPth = true;
#else
inline constexpr bool kBuiltWithPth = false;
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
inline constexpr bool kBuiltWithBoostFiber = true;
#else
inline constexpr bool kBuiltWithBoostFiber = false;
#endif
inline constexpr Peer kPeers[] = {
    {"pth", "GNU Pth", "libpth-dev", kBuiltWithPth},
    {"boost_fiber", "Boost.Fiber", "libboost-fiber-dev", kBuiltWithBoostFiber},
};

// A benchmark: one workload on one implementation, named
// "<workload>/<implementation>".
struct Benchmark {
    std::string name;
    std::function<void(benchmark::State &)> run;
    // Operations per run where the implementation must fix it; 0 lets Google
    // Benchmark find how many take --benchmark_min_time.
    benchmark::IterationCount iterations = 0;
    // Timed in the first `rounds` rounds only, where one run takes too long
    // to repeat in every round; 0: in every round.
    int rounds = 0;
};

// Every benchmark added, in the order added.
inline std::vector<Benchmark> &benchmarks() {
    static std::vector<Benchmark> all;
    return all;
}

inline Benchmark &add(const std::string &workload, const char *implementation,
                      std::function<void(benchmark::State &)> run) {
    benchmarks().push_back({workload + "/" + implementation, std::move(run)});
    return benchmarks().back();
}

// Adds the points of the cost curve for one implementation: `yield` runs a
// round robin of so many threads.
inline void add_curve(const char *implementation, void (*yield)(benchmark::State &, int)) {
    for (const int threads : kCurveThreads) {
        Benchmark &point =
            add(yield_workload(threads), implementation, [yield, threads](benchmark::State &state) {
                if (enough_memory_for(state, threads)) {
                    yield(state, threads);
                }
            });
        if (threads == kCurveThreads[std::size(kCurveThreads) - 1]) {
            point.iterations = 2 * static_cast<benchmark::IterationCount>(threads);
            point.rounds = kLargestCurveRounds;
        }
    }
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

// Bytes of memory the system could give this process now without swapping
// (MemAvailable), or a negative value where it cannot tell.
double available_bytes();

}  // namespace bench

#endif  // VELKTHREAD_BENCH_H
