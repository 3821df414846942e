// cond_order: two threads pass control back and forth through one condition
// variable, and the digits 1 to 4 they print come out in order. threadOne
// must be created first, so that it is already asleep when threadTwo signals.
#include <cstdio>

#include "velkthread.h"

static lock_t lockCond;
static cond_t condWait;

static void threadOne(void * /*unused*/) {
    thread_lock(&lockCond);
    thread_wait(&lockCond, &condWait);
    std::printf("2");
    thread_signal(&condWait);
    std::printf("3");
    thread_unlock(&lockCond);
}

static void threadTwo(void * /*unused*/) {
    thread_lock(&lockCond);
    thread_signal(&condWait);
    std::printf("1");
    thread_wait(&lockCond, &condWait);
    std::printf("4\n");
    thread_unlock(&lockCond);
}

int main() {
    thread_libinit();
    thread_lock_init(&lockCond);
    thread_cond_init(&condWait);
    thread_create(threadOne, nullptr);
    thread_create(threadTwo, nullptr);
    thread_waitall();
    return 0;
}
