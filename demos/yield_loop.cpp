// yield_loop N: N threads each print ten numbered lines and yield once, after
// the fifth, so the trace shows them taking turns in creation order.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static void threadLoop(void *arg) {
    const int id = arg_id(arg);
    for (int counter = 0; counter < 10; counter++) {
        std::printf("Thread Id:%d Counter:%d\n", id, counter);
        if (counter == 4) {
            thread_yield();
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: yield_loop THREADS\n");
        return 2;
    }
    const int nThreads = count_arg(argv[1]);
    thread_libinit();
    for (int i = 0; i < nThreads; i++) {
        thread_create(threadLoop, id_arg(i));
    }
    thread_waitall();
    return 0;
}
