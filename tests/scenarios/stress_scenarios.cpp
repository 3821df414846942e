// Scenarios that push the library hard: many threads at once, many threads
// over time, and a thread that creates threads until memory runs out. Each
// runs in a process of its own; the tests check their transcripts against
// what the scheduling rules predict, built line by line.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

#include "mappings.h"
#include "scenario.h"
#include "velkthread.h"

namespace {

// Waiter ids travel as the thread argument, counted from 1 so that no
// argument is null.
void *waiter_arg(int id) {
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(id));
}
int waiter_id(void *arg) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
}

// ---- Memory exhaustion from a thread's own stack ----------------------------

void create_forever(void * /*unused*/) {
    for (;;) {
        thread_create(create_forever, nullptr);
    }
}

// Run under an address-space limit, this ends with the allocation failure
// while the scheduler and a thread are on heap stacks.
void creating_thread_exhausts_memory() {
    thread_libinit();
    thread_create(create_forever, nullptr);
    report_waitall();
}

// ---- Many threads over time -------------------------------------------------

constexpr int batches = 100;
constexpr int threads_per_batch = 1000;

void return_at_once(void * /*unused*/) {}

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 100,000 threads, created and finished a batch at a time. Every finished
// thread's record is freed and its stack freed or kept for the next thread,
// so the process's peak resident memory after the last batch stays within 10%
// of where the first batch left it.
void batches_keep_memory_flat() {
    thread_libinit();
    long after_first = 0;
    for (int batch = 0; batch < batches; batch++) {
        for (int i = 0; i < threads_per_batch; i++) {
            thread_create(return_at_once, nullptr);
        }
        report_waitall();
        if (batch == 0) {
            after_first = peak_resident_kib();
        }
    }
    const long after_last = peak_resident_kib();
    if (after_last * 10 <= after_first * 11) {
        std::printf("peak resident memory flat\n");
    } else {
        std::printf("peak resident memory grew from %ld KiB after the first batch to %ld KiB\n", after_first,
                    after_last);
    }
}

// The same with every guard refused: every stack has the mark alone, and its
// block is freed.
void batches_without_guards() {
    use_up_mappings();
    batches_keep_memory_flat();
}

// ---- Many threads at once -----------------------------------------------------

constexpr int waiters = 10000;

// Takes L and yields while holding it, so that every waiter blocks on it.
void holder(void * /*unused*/) {
    thread_lock(&L);
    thread_yield();
    thread_unlock(&L);
}

void waiter(void *arg) {
    thread_lock(&L);
    std::printf("waiter %d holds L\n", waiter_id(arg));
    thread_unlock(&L);
}

// 10,000 threads block on one lock and receive it in the order they blocked.
void waiters_in_arrival_order() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(holder, nullptr);
    for (int id = 1; id <= waiters; id++) {
        thread_create(waiter, waiter_arg(id));
    }
    report_waitall();
}

const Scenario scenarios[] = {
    {"creating_thread_exhausts_memory", creating_thread_exhausts_memory},
    {"batches_keep_memory_flat", batches_keep_memory_flat},
    {"batches_without_guards", batches_without_guards},
    {"waiters_in_arrival_order", waiters_in_arrival_order},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
