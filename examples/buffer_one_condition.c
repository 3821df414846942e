/*
 * buffer_one_condition: a bounded buffer of one slot whose producer and
 * consumers wait on one condition, `changed`, for both directions.
 *
 * A producer puts two items, 1 and 2; two consumers take one item each.
 * Everyone tests with `while`, and signals `changed` after each put or
 * take. But a signal wakes the oldest sleeper, whatever it waits for: a
 * consumer's signal, meant for the producer waiting for a free slot, can
 * wake the other consumer instead, which finds the buffer empty and sleeps
 * again. Then everyone sleeps and thread_waitall returns -1.
 *
 * Under first-in first-out order the producer, created first, puts the
 * first item before any consumer looks, and the program works;
 * `velkthread-view explore` finds an order (both consumers first) that
 * deadlocks it. buffer_two_conditions.c is the fix: a condition for each
 * direction.
 */
#include <stdio.h>
#include <velkthread.h>

#define ITEMS 2

static lock_t guard;
static cond_t changed; /* the bug: one condition for "an item" and "a free slot" */
static int slot;       /* the item in the buffer of one slot; 0 while it is empty */
static int taken, total;

static void producer(void *arg) {
    (void)arg;
    for (int item = 1; item <= ITEMS; item++) {
        thread_lock(&guard);
        while (slot != 0) {
            thread_wait(&guard, &changed);
        }
        slot = item;
        thread_signal(&changed);
        thread_unlock(&guard);
    }
}

static void consumer(void *arg) {
    (void)arg;
    thread_lock(&guard);
    while (slot == 0) {
        thread_wait(&guard, &changed);
    }
    total += slot;
    slot = 0;
    taken++;
    thread_signal(&changed);
    thread_unlock(&guard);
}

int main(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&changed);
    thread_create(producer, NULL);
    thread_create(consumer, NULL);
    thread_create(consumer, NULL);
    int result = thread_waitall();
    printf("took %d of %d items, adding up to %d (3 expected)\n", taken, ITEMS, total);
    if (result != 0) {
        printf("thread_waitall returned %d: a thread never finished\n", result);
    }
    return result == 0 && taken == 2 && total == 3 ? 0 : 1;
}
