// The floors: what an operation of each workload cannot avoid, done without
// the library.
//
// An operation of velkthread must print and flush its trace pieces, and when
// it gives up the processor it makes two switches: to the scheduler and from
// the scheduler to the next context. A floor prints the same pieces through the
// same stdout and makes the same swapcontext calls, between contexts laid out
// as the library lays out its own (a record from malloc, then a stack of
// kStackBytes from malloc), with no queue and no bookkeeping: its scheduler
// walks an array. What the library costs beyond its floor is its own work.
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "bench.h"

namespace {

using Pieces = std::span<const std::string_view>;

// The pieces one operation prints, in order. For the operations that give up
// the processor these are the ones the thread prints before its switch; the
// scheduler adds kScheduler after it.
constexpr std::string_view kScheduler = "back in wash\n";
constexpr std::string_view kYield[] = {"THREAD_YIELD\n"};
constexpr std::string_view kLockFree[] = {"THREAD_LOCK", ": lock aquired\n", "THREAD_UNLOCK",
                                          ": lock freed\n", "end of unlock\n"};
// The holder's yield (nothing else is ready), its release to the waiter, and
// its own lock, which blocks.
constexpr std::string_view kHandoff[] = {"THREAD_YIELD\n",  "THREAD_UNLOCK", ": lock given\n",
                                         "end of unlock\n", "THREAD_LOCK",   ": already held\n"};
// Retaking the lock at the end of a wait, the signal (which prints nothing),
// and the release that begins the next wait.
constexpr std::string_view kPingPong[] = {"THREAD_LOCK", ": lock aquired\n", "THREAD_UNLOCK",
                                          ": lock freed\n", "end of unlock\n"};
// The creation, the wait for it, and the scheduler's reclaiming of the thread.
constexpr std::string_view kCreate[] = {"THREAD_CREATE\n", "CONTEXT_ALLOC\n"};
constexpr std::string_view kWaitall[] = {"THREAD_WAITALL\n"};
constexpr std::string_view kReclaim[] = {"back in wash\n", "killing peasent\n"};

// As the library prints: one piece, flushed at once. The library's pieces
// are literals, whose length the compiler knows (it turns fputs into fwrite),
// so the floor passes the length too.
void trace(std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
}

void trace(Pieces pieces) {
    for (std::string_view piece : pieces) {
        trace(piece);
    }
}

void *allocate(std::size_t size) {
    void *block = std::malloc(size);
    if (block == nullptr) {
        std::fputs("floor: out of memory\n", stderr);
        std::abort();
    }
    return block;
}

ucontext_t *new_context() {
    auto *ctx = static_cast<ucontext_t *>(allocate(sizeof(ucontext_t)));
    ctx->uc_stack.ss_sp = allocate(bench::kStackBytes);
    ctx->uc_stack.ss_size = bench::kStackBytes;
    return ctx;
}

void free_context(ucontext_t *ctx) {
    std::free(ctx->uc_stack.ss_sp);
    std::free(ctx);
}

// Makes ctx start in `start` on its own stack, continuing with `link` when
// `start` returns.
void prepare(ucontext_t *ctx, void (*start)(), ucontext_t *link) {
    void *const stack = ctx->uc_stack.ss_sp;
    getcontext(ctx);
    ctx->uc_stack.ss_sp = stack;
    ctx->uc_stack.ss_size = bench::kStackBytes;
    ctx->uc_link = link;
    makecontext(ctx, start, 0);
}

ucontext_t caller;      // the benchmark function, on the process's stack
ucontext_t *scheduler;  // the floor's scheduler
benchmark::State *timed;

// ---- Switching floors: round robin through a scheduler ---------------------------
//
// The scheduler resumes the threads in a fixed order, each after all the
// others: the order of a round robin of yields, and also the order in which
// the library's hand-off passes a lock down its queue of waiters and its
// signals wake the sleepers of a condition, the oldest first.

Pieces operation;
std::vector<ucontext_t *> threads;
std::vector<char> finished;
int unfinished;
int current;  // index of the running thread
bool stop;

void give_up_processor() {
    swapcontext(threads[current], scheduler);
}

void finish() {
    finished[current] = 1;
    unfinished--;
}

void round_robin() {
    while (unfinished > 0) {
        for (current = 0; current < static_cast<int>(threads.size()); current++) {
            if (finished[current] == 0) {
                swapcontext(scheduler, threads[current]);
                trace(kScheduler);
            }
        }
    }
}

// As in the library's workloads: one operation before the timing starts, so
// that every thread has started, then one iteration per operation.
void floor_thread() {
    trace(operation);
    give_up_processor();
    while (!stop && timed->KeepRunning()) {
        trace(operation);
        give_up_processor();
    }
    stop = true;
    finish();
}

void switching_floor(benchmark::State &state, int thread_count, Pieces pieces) {
    timed = &state;
    operation = pieces;
    stop = false;
    unfinished = thread_count;
    finished.assign(thread_count, 0);
    for (int i = 0; i < thread_count; i++) {
        threads.push_back(new_context());
        prepare(threads.back(), floor_thread, scheduler);
    }
    prepare(scheduler, round_robin, &caller);
    swapcontext(&caller, scheduler);
    for (ucontext_t *thread : threads) {
        free_context(thread);
    }
    threads.clear();
}

// ---- Free lock -------------------------------------------------------------------

void lock_free(benchmark::State &state) {
    for (auto _ : state) {
        trace(kLockFree);
    }
}

// ---- Create, run, reclaim ------------------------------------------------------------

ucontext_t *fresh;  // the created thread, prepared anew for every operation

void returns_at_once() {}

// The thread returns to here through its uc_link, as a finished thread
// returns to the scheduler.
void reclaiming_scheduler() {
    for (;;) {
        swapcontext(scheduler, fresh);
        trace(kReclaim);
        swapcontext(scheduler, &caller);
    }
}

void create(benchmark::State &state) {
    prepare(scheduler, reclaiming_scheduler, nullptr);
    for (auto _ : state) {
        trace(kCreate);
        prepare(fresh, returns_at_once, scheduler);
        trace(kWaitall);
        swapcontext(&caller, scheduler);
    }
}

}  // namespace

namespace bench {

void register_floor() {
    scheduler = new_context();
    fresh = new_context();
    add_curve("floor", [](benchmark::State &state, int threads) { switching_floor(state, threads, kYield); });
    add("lock_free", "floor", lock_free);
    add("lock_handoff", "floor", [](benchmark::State &state) { switching_floor(state, 2, kHandoff); });
    add("lock_handoff_10000", "floor",
        [](benchmark::State &state) { switching_floor(state, kManyThreads, kHandoff); });
    add("cond_pingpong", "floor", [](benchmark::State &state) { switching_floor(state, 2, kPingPong); });
    add("cond_signal_10000", "floor",
        [](benchmark::State &state) { switching_floor(state, kManyThreads, kPingPong); });
    add("create", "floor", create);
}

}  // namespace bench
