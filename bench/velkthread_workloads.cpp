// The workloads on velkthread itself.
//
// The library's state belongs to the process and cannot be reset, so every
// run of a workload leaves it as it found it: the threads it creates all
// finish inside its thread_waitall, which returns 0, and the ready queue is
// empty again. Google Benchmark may then run the workload again, as often as
// it likes, in the same process.
//
// Where operations happen between threads, each thread counts its own
// operations in the timing loop (Google Benchmark's state does not mind which
// context calls it), and the timing starts once every thread has started, so
// that only the steady state is timed. The thread that finds the loop done
// stops the others.
#include "velkthread.h"

#include "bench.h"

namespace {

benchmark::State *timed;  // the run whose timing loop the threads share
bool stop;                // the timing loop is done
lock_t lock;
cond_t cond;

// Once per process, in whichever process measures.
void start_library() {
    static bool started = false;
    if (!started) {
        thread_libinit();
        thread_lock_init(&lock);
        thread_cond_init(&cond);
        started = true;
    }
}

// Runs the threads created for this run; they must all finish.
void run_threads(benchmark::State &state) {
    if (thread_waitall() != 0) {
        state.SkipWithError("threads were left blocked");
    }
}

// ---- Yield round robin ---------------------------------------------------

// Each thread yields once before the first is timed, so that every thread
// has started; from then on every yield of every thread is one iteration.
void yielder(void * /*unused*/) {
    thread_yield();
    while (!stop && timed->KeepRunning()) {
        thread_yield();
    }
    stop = true;
}

void yield_round_robin(benchmark::State &state, int threads) {
    timed = &state;
    stop = false;
    for (int i = 0; i < threads; i++) {
        thread_create(yielder, nullptr);
    }
    run_threads(state);
}

// ---- Free lock -------------------------------------------------------------

void lock_free(benchmark::State &state) {
    for (auto _ : state) {
        thread_lock(&lock);
        thread_unlock(&lock);
    }
}

// ---- Lock hand-off -----------------------------------------------------------

// The threads take turns holding the lock, in the order they blocked on it.
// The holder's yield finds nothing ready (every other thread is blocked on
// the lock), its release hands the lock to the oldest waiter, and its next
// lock blocks behind the others until the lock comes round again.
void handoff_loop() {
    while (!stop && timed->KeepRunning()) {
        thread_yield();
        thread_unlock(&lock);
        thread_lock(&lock);
    }
    stop = true;
    thread_unlock(&lock);
}

void handoff_first(void * /*unused*/) {
    thread_lock(&lock);
    thread_yield();  // the others start and block on the lock
    handoff_loop();
}

void handoff_waiter(void * /*unused*/) {
    thread_lock(&lock);  // returns when the lock is handed over
    handoff_loop();
}

void lock_handoff(benchmark::State &state, int threads) {
    timed = &state;
    stop = false;
    thread_create(handoff_first, nullptr);
    for (int i = 1; i < threads; i++) {
        thread_create(handoff_waiter, nullptr);
    }
    run_threads(state);
}

// ---- Condition ping-pong -------------------------------------------------------

// Each thread signals the oldest sleeper awake and goes to sleep itself. With
// two threads they take turns; with more, every thread but one sleeps and the
// signal goes round them in the order they fell asleep.
void pingpong_loop() {
    while (!stop && timed->KeepRunning()) {
        thread_signal(&cond);
        thread_wait(&lock, &cond);
    }
    stop = true;
    thread_signal(&cond);
    thread_unlock(&lock);
}

void pingpong_sleeper(void * /*unused*/) {
    thread_lock(&lock);
    thread_wait(&lock, &cond);  // until the last thread starts the signals
    pingpong_loop();
}

void pingpong_last(void * /*unused*/) {
    thread_lock(&lock);
    pingpong_loop();
}

void cond_pingpong(benchmark::State &state, int threads) {
    timed = &state;
    stop = false;
    for (int i = 1; i < threads; i++) {
        thread_create(pingpong_sleeper, nullptr);
    }
    thread_create(pingpong_last, nullptr);
    run_threads(state);
}

// ---- Create, run, reclaim ----------------------------------------------------------

void returns_at_once(void * /*unused*/) {}

void create(benchmark::State &state) {
    for (auto _ : state) {
        thread_create(returns_at_once, nullptr);
        run_threads(state);
    }
}

// ---- Parked threads ------------------------------------------------------------

void park_on_lock(void * /*unused*/) {
    thread_lock(&lock);
    thread_unlock(&lock);
}

}  // namespace

namespace bench {

void register_velkthread() {
    start_library();
    add_curve("velkthread", yield_round_robin);
    add("lock_free", "velkthread", lock_free);
    add("lock_handoff", "velkthread", [](benchmark::State &state) { lock_handoff(state, 2); });
    add("lock_handoff_10000", "velkthread",
        [](benchmark::State &state) { lock_handoff(state, kManyThreads); });
    add("cond_pingpong", "velkthread", [](benchmark::State &state) { cond_pingpong(state, 2); });
    add("cond_signal_10000", "velkthread",
        [](benchmark::State &state) { cond_pingpong(state, kManyThreads); });
    add("create", "velkthread", create);
}

double parked_kib_velkthread() {
    start_library();
    thread_lock(&lock);
    const double before = resident_bytes();
    for (int i = 0; i < kManyThreads; i++) {
        thread_create(park_on_lock, nullptr);
    }
    const bool all_parked = thread_waitall() == -1;
    const double after = resident_bytes();
    thread_unlock(&lock);  // the oldest waiter gets it, and passes it on
    const bool all_finished = thread_waitall() == 0;
    if (!all_parked || !all_finished) {
        return -1;
    }
    return (after - before) / kManyThreads / 1024;
}

}  // namespace bench
