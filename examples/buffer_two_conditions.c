/*
 * buffer_two_conditions: buffer_one_condition.c fixed. Consumers wait on
 * notEmpty and producers on notFull, and each put signals notEmpty, each
 * take notFull: a signal wakes only a thread that waits for what it says.
 *
 * `velkthread-view explore` runs it under every schedule within two
 * deviations from first-in first-out order, and each one takes both items.
 */
#include <stdio.h>
#include <velkthread.h>

#define ITEMS 2

static lock_t guard;
static cond_t notEmpty; /* an item to take */
static cond_t notFull;  /* a slot to put into */
static int slot;        /* the item in the buffer of one slot; 0 while it is empty */
static int taken, total;

static void producer(void *arg) {
    (void)arg;
    for (int item = 1; item <= ITEMS; item++) {
        thread_lock(&guard);
        while (slot != 0) {
            thread_wait(&guard, &notFull);
        }
        slot = item;
        thread_signal(&notEmpty);
        thread_unlock(&guard);
    }
}

static void consumer(void *arg) {
    (void)arg;
    thread_lock(&guard);
    while (slot == 0) {
        thread_wait(&guard, &notEmpty);
    }
    total += slot;
    slot = 0;
    taken++;
    thread_signal(&notFull);
    thread_unlock(&guard);
}

int main(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&notEmpty);
    thread_cond_init(&notFull);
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
