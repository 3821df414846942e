// The workloads on Boost.Fiber, for comparison. Boost.Fiber prints no trace,
// so its figures are what the same operations cost without one.
//
// Its mutex does not hand itself to a waiter: unlock only makes the waiter
// ready to compete for it again. So in the hand-off every fiber yields after
// its unlock as well. The hand-off and the ping-pong count what happened
// (hand-offs, wake-ups) and fail the run when it is not one per operation.
#include <boost/fiber/all.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "bench.h"

namespace {

namespace fibers = boost::fibers;

benchmark::State *timed;
bool stop;
long operations;  // hand-offs or wake-ups seen
fibers::mutex mutex;
fibers::condition_variable cond;

template <class Body>
fibers::fiber start(Body body) {
    return fibers::fiber(std::allocator_arg, fibers::fixedsize_stack(bench::kStackBytes), body);
}

void join_all(std::vector<fibers::fiber> &started) {
    for (fibers::fiber &fiber : started) {
        fiber.join();
    }
}

// Edge effects aside (the first and the last operation), every operation
// must have been a hand-off or a wake-up.
void check_operations() {
    if (operations < timed->iterations() - 2) {
        timed->SkipWithError("the fibers did not take turns");
    }
}

// ---- Yield round robin -----------------------------------------------------

void yield_round_robin(benchmark::State &state, int threads) {
    timed = &state;
    stop = false;
    std::vector<fibers::fiber> started;
    started.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++) {
        started.push_back(start([] {
            boost::this_fiber::yield();
            while (!stop && timed->KeepRunning()) {
                boost::this_fiber::yield();
            }
            stop = true;
        }));
    }
    join_all(started);
}

// ---- Free lock -----------------------------------------------------------------

void lock_free(benchmark::State &state) {
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

// ---- Lock hand-off ---------------------------------------------------------------

// The holder yields so that the partner blocks on the mutex, unlocks it, and
// yields again so that the partner takes it before the holder asks again.
int holder;

void handoff_loop(int self) {
    while (!stop && timed->KeepRunning()) {
        mutex.lock();
        if (holder != self) {
            operations++;
            holder = self;
        }
        boost::this_fiber::yield();
        mutex.unlock();
        boost::this_fiber::yield();
    }
    if (!stop) {
        check_operations();
    }
    stop = true;
}

void lock_handoff(benchmark::State &state) {
    timed = &state;
    stop = false;
    holder = 0;
    operations = 0;
    std::vector<fibers::fiber> started;
    started.push_back(start([] { handoff_loop(1); }));
    started.push_back(start([] { handoff_loop(2); }));
    join_all(started);
}

// ---- Condition ping-pong -----------------------------------------------------------

void pingpong_loop(std::unique_lock<fibers::mutex> &held) {
    while (!stop && timed->KeepRunning()) {
        cond.notify_one();
        cond.wait(held);
        operations++;
    }
    if (!stop) {
        check_operations();
    }
    stop = true;
    cond.notify_one();
}

void cond_pingpong(benchmark::State &state) {
    timed = &state;
    stop = false;
    operations = 0;
    std::vector<fibers::fiber> started;
    started.push_back(start([] {
        std::unique_lock<fibers::mutex> held(mutex);
        cond.wait(held);  // the partner starts, signals and waits
        pingpong_loop(held);
    }));
    started.push_back(start([] {
        std::unique_lock<fibers::mutex> held(mutex);
        pingpong_loop(held);
    }));
    join_all(started);
}

// ---- Create, run, reclaim ------------------------------------------------------------

void create(benchmark::State &state) {
    for (auto _ : state) {
        start([] {}).join();
    }
}

}  // namespace

namespace bench {

void register_boost_fiber() {
    add("yield_2", "boost_fiber", [](benchmark::State &state) { yield_round_robin(state, 2); });
    add("yield_10000", "boost_fiber",
        [](benchmark::State &state) { yield_round_robin(state, kManyThreads); });
    add("lock_free", "boost_fiber", lock_free);
    add("lock_handoff", "boost_fiber", lock_handoff);
    add("cond_pingpong", "boost_fiber", cond_pingpong);
    add("create", "boost_fiber", create);
}

double parked_kib_boost_fiber() {
    int parked = 0;
    std::vector<fibers::fiber> started;
    started.reserve(kManyThreads);
    mutex.lock();
    const double before = resident_bytes();
    for (int i = 0; i < kManyThreads; i++) {
        started.push_back(start([&parked] {
            parked++;
            std::lock_guard<fibers::mutex> held(mutex);
        }));
    }
    while (parked < kManyThreads) {
        boost::this_fiber::yield();
    }
    const double after = resident_bytes();
    mutex.unlock();
    join_all(started);
    return (after - before) / kManyThreads / 1024;
}

}  // namespace bench
