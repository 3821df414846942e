/*
 * philosophers_circle: three philosophers around a table, a fork (a lock)
 * between each two. Each takes the fork on the left, thinks a moment (a
 * yield), takes the fork on the right, eats, and puts both down.
 *
 * If each takes the fork on the left before any takes a second one, each
 * waits for the fork its neighbour holds: a circle of waits, a deadlock,
 * and thread_waitall returns -1. The last philosopher sits down late (his
 * yield), and under first-in first-out order the first one is handed his
 * second fork before the last takes his first, so the program works;
 * `velkthread-view explore` finds the order that closes the circle.
 * philosophers_ordered.c is the fix: every philosopher takes the
 * lower-numbered of his two forks first, so the waits cannot go round.
 */
#include <stdio.h>
#include <velkthread.h>

#define PHILOSOPHERS 3

static lock_t forks[PHILOSOPHERS];
static int seats[PHILOSOPHERS] = {0, 1, 2}; /* each philosopher's argument */
static int meals;

static void dine(int seat) {
    lock_t *left = &forks[seat];
    lock_t *right = &forks[(seat + 1) % PHILOSOPHERS];
    thread_lock(left);
    thread_yield(); /* thinks */
    thread_lock(right);
    meals++;
    thread_unlock(right);
    thread_unlock(left);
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
