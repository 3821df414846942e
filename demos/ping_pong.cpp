// ping_pong: two threads take turns five times through two condition
// variables, one printing "1" and the other "2".
#include <cstdio>

#include "velkthread.h"

static lock_t lockCond;
static cond_t signalFromOne;
static cond_t signalFromTwo;

static void threadOne(void * /*unused*/) {
    for (int i = 0; i < 5; i++) {
        thread_lock(&lockCond);
        thread_wait(&lockCond, &signalFromTwo);
        std::printf("1");
        thread_signal(&signalFromOne);
        thread_unlock(&lockCond);
    }
}

static void threadTwo(void * /*unused*/) {
    for (int i = 0; i < 5; i++) {
        thread_lock(&lockCond);
        thread_signal(&signalFromTwo);
        thread_wait(&lockCond, &signalFromOne);
        std::printf("2");
        thread_unlock(&lockCond);
    }
}

int main() {
    thread_libinit();
    thread_lock_init(&lockCond);
    thread_cond_init(&signalFromOne);
    thread_cond_init(&signalFromTwo);
    thread_create(threadOne, nullptr);
    thread_create(threadTwo, nullptr);
    thread_waitall();
    return 0;
}
