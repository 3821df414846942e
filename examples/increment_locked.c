/*
 * increment_locked: increment_unlocked.c fixed. Each thread holds a lock
 * from its read of the counter to its write, so no other thread reads the
 * counter in between, whatever runs while it yields.
 *
 * `velkthread-view explore` runs it under every schedule within two
 * deviations from first-in first-out order, and each one counts both.
 */
#include <stdio.h>
#include <velkthread.h>

static lock_t guard;
static int counter;

static void add_one(void) {
    thread_lock(&guard);
    int seen = counter;
    thread_yield(); /* anything that may give up the processor */
    counter = seen + 1;
    thread_unlock(&guard);
}

static void adder(void *arg) {
    (void)arg;
    add_one();
}

static void late_adder(void *arg) {
    (void)arg;
    thread_yield(); /* other work first */
    add_one();
}

int main(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_create(adder, NULL);
    thread_create(late_adder, NULL);
    int result = thread_waitall();
    printf("counter is %d (2 expected)\n", counter);
    return result == 0 && counter == 2 ? 0 : 1;
}
