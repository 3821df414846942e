// counter THREADS INCREMENTS: every thread adds 1 to one shared counter
// INCREMENTS times under one lock; the program prints the total it expects
// beside the total it counted. Nothing in a thread's loop gives up the
// processor, so the threads run one after another.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static int nIncrements;
// Wider than int so that the count stays exact for every pair of counts.
static long long globalCounter;
static lock_t guardGlobal;

static void threadIncrements(void * /*unused*/) {
    for (int i = 0; i < nIncrements; i++) {
        thread_lock(&guardGlobal);
        globalCounter++;
        thread_unlock(&guardGlobal);
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: counter THREADS INCREMENTS\n");
        return 2;
    }
    const int nThreads = count_arg(argv[1]);
    nIncrements = count_arg(argv[2]);
    thread_libinit();
    thread_lock_init(&guardGlobal);
    for (int i = 0; i < nThreads; i++) {
        thread_create(threadIncrements, id_arg(i));
    }
    thread_waitall();
    std::printf("Number of increments must be %s and it is %lld\n",
                product_text(nThreads, nIncrements, 1).c_str(), globalCounter);
    return 0;
}
