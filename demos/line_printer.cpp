// line_printer: thread2 hands thread1 two lines to print through a shared
// pointer and a condition variable, then clears the run flag and ends without
// a last signal, so thread1 sleeps for good and the program reports a
// deadlock.
#include <cstdio>

#include "velkthread.h"

static lock_t lock;
static cond_t ready1;
static int run = 1;
static const char *str = "";

static void thread1(void * /*unused*/) {
    thread_lock(&lock);
    while (run != 0) {
        thread_wait(&lock, &ready1);
        std::printf("%s", str);
    }
    thread_unlock(&lock);
    std::printf("thread1 complete\n");
}

static void thread2(void * /*unused*/) {
    str = "Line 1\n";
    thread_signal(&ready1);
    thread_yield();
    str = "Line 2\n";
    thread_signal(&ready1);
    thread_yield();
    run = 0;  // and no signal: thread1 is never woken again
    std::printf("thread2 complete\n");
}

int main() {
    thread_libinit();
    thread_lock_init(&lock);
    thread_cond_init(&ready1);
    thread_create(thread1, nullptr);
    thread_create(thread2, nullptr);
    if (thread_waitall() < 0) {
        std::printf("Deadlock occurred\n");
    } else {
        std::printf("All threads exited\n");
    }
    return 0;
}
