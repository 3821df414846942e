/*
 * buffer_if: a bounded buffer whose consumers test for an item with `if`.
 *
 * A producer puts two items, 1 and 2, into a buffer of two slots, yielding
 * after each to make the next; two consumers take one item each. The
 * second consumer starts late: it has other work first (its two yields). A
 * consumer that finds the buffer empty waits on notEmpty, which the
 * producer signals after each item.
 *
 * A signal only makes the sleeper ready. Until it runs, another thread may
 * run first and take the item it was woken for; a consumer that tested
 * with `if` then takes from an empty buffer. Under first-in first-out order
 * the woken consumer runs before the late one takes anything, so the
 * program works; `velkthread-view explore` finds an order that breaks it.
 * buffer_while.c is the same program with the fix: `while`.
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
        if (count == SLOTS) {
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
    if (count == 0) { /* the bug: once woken, the buffer may be empty again */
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
