// lock_handoff: the first of five threads takes the lock and yields while
// holding it, so the other four block on it; from then on each release hands
// the lock to the oldest waiter, and the shared count runs from 1 to 50 in
// unbroken blocks of ten.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static int globalCount;
static lock_t lockCond;

static void threadOne(void *arg) {
    const int id = arg_id(arg);
    thread_lock(&lockCond);
    for (int i = 0; i < 10; i++) {
        globalCount++;
        std::printf("From thread %d global count = %d\n", id, globalCount);
        if (i == 4) {
            thread_yield();  // still holding the lock
        }
    }
    thread_unlock(&lockCond);
}

static void threadTwo(void *arg) {
    const int id = arg_id(arg);
    thread_lock(&lockCond);
    for (int i = 0; i < 10; i++) {
        globalCount++;
        std::printf("From thread %d global count = %d\n", id, globalCount);
    }
    thread_unlock(&lockCond);
}

int main() {
    thread_libinit();
    thread_lock_init(&lockCond);
    thread_create(threadOne, id_arg(0));
    for (int i = 1; i <= 4; i++) {
        thread_create(threadTwo, id_arg(i));
    }
    thread_waitall();
    return 0;
}
