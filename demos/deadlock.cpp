// deadlock: two threads take the locks A and B in opposite orders and yield
// in between, so each ends up blocked on the lock the other holds, and
// thread_waitall returns -1.
#include <cstdio>

#include "demo_args.h"
#include "velkthread.h"

static lock_t A;
static lock_t B;

static void threadLockAB(void *arg) {
    const int id = arg_id(arg);
    std::printf("Thread id = %d,Before acquiring A\n", id);
    thread_lock(&A);
    std::printf("Thread id = %d,After acquiring A\n", id);
    thread_yield();
    std::printf("Thread id = %d,Before acquiring B\n", id);
    thread_lock(&B);
    std::printf("Thread id = %d,After acquiring B\n", id);
    thread_unlock(&B);
    thread_unlock(&A);
}

static void threadLockBA(void *arg) {
    const int id = arg_id(arg);
    std::printf("Thread id = %d,Before acquiring B\n", id);
    thread_lock(&B);
    std::printf("Thread id = %d,After acquiring B\n", id);
    thread_yield();
    std::printf("Thread id = %d,Before acquiring A\n", id);
    thread_lock(&A);
    std::printf("Thread id = %d,After acquiring A\n", id);
    thread_unlock(&A);
    thread_unlock(&B);
}

int main() {
    thread_libinit();
    thread_lock_init(&A);
    thread_lock_init(&B);
    thread_create(threadLockAB, id_arg(0));
    thread_create(threadLockBA, id_arg(1));
    const int result = thread_waitall();
    std::printf("Deadlock detected . Return value = %d\n", result);
    return 0;
}
