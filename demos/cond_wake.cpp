// cond_wake: five threads go to sleep on one condition; a sixth signals it
// five times, releasing the lock and yielding after each signal, so each
// signal wakes the oldest sleeper, which prints its id before the next one.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static lock_t lockCond;
static cond_t condWait;

static void threadOne(void *arg) {
    const int id = arg_id(arg);
    thread_lock(&lockCond);
    thread_wait(&lockCond, &condWait);
    std::printf("My id = %d\n", id);
    thread_unlock(&lockCond);
}

static void threadTwo(void * /*unused*/) {
    for (int i = 0; i < 5; i++) {
        thread_lock(&lockCond);
        thread_signal(&condWait);
        thread_unlock(&lockCond);
        thread_yield();  // behind the sleeper just woken
    }
}

int main() {
    thread_libinit();
    thread_lock_init(&lockCond);
    thread_cond_init(&condWait);
    constexpr int sleepers = 5;
    for (int i = 0; i < sleepers; i++) {
        thread_create(threadOne, id_arg(i));
    }
    thread_create(threadTwo, id_arg(sleepers));  // the id is not used
    thread_waitall();
    return 0;
}
