// The workloads on GNU Pth, for comparison. Pth prints no trace, so its
// figures are what the same operations cost without one.
//
// Pth's mutex does not hand itself to a waiter: a release only lets the
// waiter compete for it again. So in the hand-off every thread yields after
// its release as well. The hand-off and the ping-pong count what happened
// (hand-offs, wake-ups) and fail the run when it is not one per operation.
#include <pth.h>

#include <vector>

#include "bench.h"

namespace {

benchmark::State *timed;
bool stop;
long operations;  // hand-offs or wake-ups seen
pth_mutex_t mutex;
pth_cond_t cond;

// Pth is brought up for each run and taken down after it, so that between
// runs the process is a plain one again.
struct PthRun {
    PthRun() {
        pth_init();
        pth_mutex_init(&mutex);
        pth_cond_init(&cond);
        attr = pth_attr_new();
        pth_attr_set(attr, PTH_ATTR_STACK_SIZE, static_cast<unsigned>(bench::kStackBytes));
        pth_attr_set(attr, PTH_ATTR_JOINABLE, TRUE);
    }
    ~PthRun() {
        pth_attr_destroy(attr);
        pth_kill();
    }
    PthRun(const PthRun &) = delete;
    PthRun &operator=(const PthRun &) = delete;

    void spawn(void *(*entry)(void * /*unused*/)) { threads.push_back(pth_spawn(attr, entry, nullptr)); }

    void join_all() {
        for (pth_t thread : threads) {
            pth_join(thread, nullptr);
        }
    }

    pth_attr_t attr;
    std::vector<pth_t> threads;
};

// Edge effects aside (the first and the last operation), every operation
// must have been a hand-off or a wake-up.
void check_operations() {
    if (operations < timed->iterations() - 2) {
        timed->SkipWithError("the threads did not take turns");
    }
}

// ---- Yield round robin -----------------------------------------------------

void *yielder(void * /*unused*/) {
    pth_yield(nullptr);
    while (!stop && timed->KeepRunning()) {
        pth_yield(nullptr);
    }
    stop = true;
    return nullptr;
}

void yield_round_robin(benchmark::State &state, int threads) {
    PthRun run;
    timed = &state;
    stop = false;
    for (int i = 0; i < threads; i++) {
        run.spawn(yielder);
    }
    run.join_all();
}

// ---- Free lock -----------------------------------------------------------------

void lock_free(benchmark::State &state) {
    PthRun run;
    for (auto _ : state) {
        pth_mutex_acquire(&mutex, FALSE, nullptr);
        pth_mutex_release(&mutex);
    }
}

// ---- Lock hand-off ---------------------------------------------------------------

// The holder yields so that the partner blocks on the mutex, releases it, and
// yields again so that the partner takes it before the holder asks again.
pth_t holder;

void *handoff_thread(void * /*unused*/) {
    while (!stop && timed->KeepRunning()) {
        pth_mutex_acquire(&mutex, FALSE, nullptr);
        if (holder != pth_self()) {
            operations++;
            holder = pth_self();
        }
        pth_yield(nullptr);
        pth_mutex_release(&mutex);
        pth_yield(nullptr);
    }
    if (!stop) {
        check_operations();
    }
    stop = true;
    return nullptr;
}

void lock_handoff(benchmark::State &state) {
    PthRun run;
    timed = &state;
    stop = false;
    holder = nullptr;
    operations = 0;
    run.spawn(handoff_thread);
    run.spawn(handoff_thread);
    run.join_all();
}

// ---- Condition ping-pong -----------------------------------------------------------

void pingpong_loop() {
    while (!stop && timed->KeepRunning()) {
        pth_cond_notify(&cond, FALSE);
        pth_cond_await(&cond, &mutex, nullptr);
        operations++;
    }
    if (!stop) {
        check_operations();
    }
    stop = true;
    pth_cond_notify(&cond, FALSE);
    pth_mutex_release(&mutex);
}

void *pingpong_first(void * /*unused*/) {
    pth_mutex_acquire(&mutex, FALSE, nullptr);
    pth_cond_await(&cond, &mutex, nullptr);  // the partner starts, signals and waits
    pingpong_loop();
    return nullptr;
}

void *pingpong_second(void * /*unused*/) {
    pth_mutex_acquire(&mutex, FALSE, nullptr);
    pingpong_loop();
    return nullptr;
}

void cond_pingpong(benchmark::State &state) {
    PthRun run;
    timed = &state;
    stop = false;
    operations = 0;
    run.spawn(pingpong_first);
    run.spawn(pingpong_second);
    run.join_all();
}

// ---- Create, run, reclaim ------------------------------------------------------------

void *returns_at_once(void * /*unused*/) {
    return nullptr;
}

void create(benchmark::State &state) {
    PthRun run;
    for (auto _ : state) {
        pth_join(pth_spawn(run.attr, returns_at_once, nullptr), nullptr);
    }
}

// ---- Parked threads --------------------------------------------------------------------

int parked;

void *park_on_mutex(void * /*unused*/) {
    parked++;
    pth_mutex_acquire(&mutex, FALSE, nullptr);
    pth_mutex_release(&mutex);
    return nullptr;
}

}  // namespace

namespace bench {

void register_pth(bool many) {
    add("yield_2", "pth", [](benchmark::State &state) { yield_round_robin(state, 2); });
    if (many) {
        // Starting and ending the threads takes Pth a minute: time a few yields, once.
        Benchmark &many_threads = add(
            "yield_10000", "pth", [](benchmark::State &state) { yield_round_robin(state, kManyThreads); });
        many_threads.iterations = 1000;
        many_threads.rounds = 1;
    }
    add("lock_free", "pth", lock_free);
    add("lock_handoff", "pth", lock_handoff);
    add("cond_pingpong", "pth", cond_pingpong);
    add("create", "pth", create);
}

double parked_kib_pth() {
    PthRun run;
    run.threads.reserve(kManyThreads);
    parked = 0;
    pth_mutex_acquire(&mutex, FALSE, nullptr);
    const double before = resident_bytes();
    for (int i = 0; i < kManyThreads; i++) {
        run.spawn(park_on_mutex);
    }
    while (parked < kManyThreads) {
        pth_yield(nullptr);
    }
    const double after = resident_bytes();
    // Released one by one, 10,000 threads would take Pth minutes to finish
    // (it looks at every waiting thread's event at every dispatch); pth_kill,
    // on leaving, frees them without running them.
    return (after - before) / kManyThreads / 1024;
}

}  // namespace bench
