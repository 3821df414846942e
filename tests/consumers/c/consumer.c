/*
 * A C11 program built against the installed library through pkg-config: a
 * producer hands a value to a consumer through a lock and a condition.
 */
#include <stdint.h>
#include <stdio.h>
#include <velkthread.h>

static lock_t guard;
static cond_t filled;
static int box; /* the value handed over; 0 while empty */

static void consumer(void *arg) {
    (void)arg;
    thread_lock(&guard);
    while (box == 0) {
        thread_wait(&guard, &filled);
    }
    printf("consumer took %d\n", box);
    thread_unlock(&guard);
}

static void producer(void *arg) {
    thread_lock(&guard);
    box = (int)(intptr_t)arg;
    printf("producer put %d\n", box);
    thread_signal(&filled);
    thread_unlock(&guard);
}

int main(void) {
    int result;
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&filled);
    thread_create(consumer, NULL);
    thread_create(producer, (void *)(intptr_t)42);
    result = thread_waitall();
    printf("waitall returned %d\n", result);
    return 0;
}
