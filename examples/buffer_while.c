/*
 * buffer_while: buffer_if.c fixed. The producer and the consumers test with
 * `while`: a thread woken for an item (or a free slot) that another thread
 * took first finds the buffer as it is when it runs, and waits again.
 *
 * `velkthread-view explore` runs it under every schedule within two
 * deviations from first-in first-out order, and each one takes both items.
 */
#include <stdio.h>
#include <velkthread.h>

#define SLOTS 2
#define ITEMS 2

static lock_t guard;
static cond_t notEmpty;
static cond_t notFull;
static int slots[SLOTS]; /* 0 in an empty slot */
static int count;        /* items in the buffer */
static int in, out;      /* the slots the next put and take use */
static int taken, total; /* items taken, and what they add up to */

static void producer(void *arg) {
    (void)arg;
    for (int item = 1; item <= ITEMS; item++) {
        thread_lock(&guard);
        while (count == SLOTS) {
            thread_wait(&guard, &notFull);
        }
        slots[in] = item;
        in = (in + 1) % SLOTS;
        count++;
        thread_signal(&notEmpty);
        thread_unlock(&guard);
        thread_yield(); /* makes the next item */
    }
}

static void take_one(void) {
    thread_lock(&guard);
    while (count == 0) { /* woken, it may be empty again: test again */
        thread_wait(&guard, &notEmpty);
    }
    total += slots[out];
    slots[out] = 0;
    out = (out + 1) % SLOTS;
    count--;
    taken++;
    thread_signal(&notFull);
    thread_unlock(&guard);
}

static void consumer(void *arg) {
    (void)arg;
    take_one();
}

static void late_consumer(void *arg) {
    (void)arg;
    thread_yield(); /* other work first */
    thread_yield();
    take_one();
}

int main(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&notEmpty);
    thread_cond_init(&notFull);
    thread_create(consumer, NULL);
    thread_create(late_consumer, NULL);
    thread_create(producer, NULL);
    int result = thread_waitall();
    printf("took %d of %d items, adding up to %d (3 expected)\n", taken, ITEMS, total);
    return result == 0 && taken == 2 && total == 3 ? 0 : 1;
}
