/*
 * philosophers_ordered: philosophers_circle.c fixed. Every philosopher
 * takes the lower-numbered of his two forks first (the last one: fork 0,
 * then fork 2). A philosopher who holds a fork then waits only for a
 * higher-numbered one, so the waits cannot go round the table, and some
 * philosopher can always eat.
 *
 * `velkthread-view explore` runs it under every schedule within two
 * deviations from first-in first-out order, and in each one all three eat.
 */
#include <stdio.h>
#include <velkthread.h>

#define PHILOSOPHERS 3

static lock_t forks[PHILOSOPHERS];
static int seats[PHILOSOPHERS] = {0, 1, 2}; /* each philosopher's argument */
static int meals;

static void dine(int seat) {
    int left = seat;
    int right = (seat + 1) % PHILOSOPHERS;
    lock_t *first = &forks[left < right ? left : right];
    lock_t *second = &forks[left < right ? right : left];
    thread_lock(first);
    thread_yield(); /* thinks */
    thread_lock(second);
    meals++;
    thread_unlock(second);
    thread_unlock(first);
}

static void philosopher(void *arg) {
    int seat = *(const int *)arg;
    if (seat == PHILOSOPHERS - 1) {
        thread_yield(); /* sits down late */
    }
    dine(seat);
}

int main(void) {
    thread_libinit();
    for (int seat = 0; seat < PHILOSOPHERS; seat++) {
        thread_lock_init(&forks[seat]);
    }
    for (int seat = 0; seat < PHILOSOPHERS; seat++) {
        thread_create(philosopher, &seats[seat]);
    }
    int result = thread_waitall();
    printf("%d of %d philosophers ate\n", meals, PHILOSOPHERS);
    if (result != 0) {
        printf("thread_waitall returned %d: the others wait for a fork forever\n", result);
    }
    return result == 0 && meals == PHILOSOPHERS ? 0 : 1;
}
