// two_counters THREADS ROUNDS: in every round a thread adds 1 to counter A
// and 2 to counter B, each under its own lock, and yields between the two,
// so the threads' rounds interleave in round-robin order. The program prints
// the totals it expects beside the totals it counted.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static int nIncrements;
// Wider than int so that the counts stay exact for every pair of counts.
static long long globalCounterA;
static long long globalCounterB;
static lock_t guardGlobalA;
static lock_t guardGlobalB;

static void threadIncrements(void * /*unused*/) {
    for (int i = 0; i < nIncrements; i++) {
        thread_lock(&guardGlobalA);
        globalCounterA += 1;
        thread_unlock(&guardGlobalA);
        thread_yield();
        thread_lock(&guardGlobalB);
        globalCounterB += 2;
        thread_unlock(&guardGlobalB);
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: two_counters THREADS ROUNDS\n");
        return 2;
    }
    const int nThreads = count_arg(argv[1]);
    nIncrements = count_arg(argv[2]);
    thread_libinit();
    thread_lock_init(&guardGlobalA);
    thread_lock_init(&guardGlobalB);
    for (int i = 0; i < nThreads; i++) {
        thread_create(threadIncrements, id_arg(i));
    }
    thread_waitall();
    std::printf("For A, number of increments must be %s and it is %lld\n",
                product_text(nThreads, nIncrements, 1).c_str(), globalCounterA);
    std::printf("For B, number of increments must be %s and it is %lld\n",
                product_text(nThreads, nIncrements, 2).c_str(), globalCounterB);
    return 0;
}
