/*
 * six_threads: six threads of ten steps each, for the benchmarks of whole
 * runs (runs_bench.cpp). Each step takes a lock, adds one to a counter,
 * releases the lock and yields, so that the program's schedules branch at
 * every step; each schedule adds up to 60, which the last line says, and
 * the exit status is 0 when it does.
 */
#include <stdint.h>
#include <stdio.h>
#include <velkthread.h>

#define THREADS 6
#define STEPS 10

static lock_t guard;
static int counter;

static void take_steps(void *arg) {
    (void)arg;
    for (int step = 0; step < STEPS; step++) {
        thread_lock(&guard);
        counter++;
        thread_unlock(&guard);
        thread_yield();
    }
}

int main(void) {
    thread_libinit();
    thread_lock_init(&guard);
    for (intptr_t thread = 0; thread < THREADS; thread++) {
        thread_create(take_steps, (void *)thread);
    }
    const int result = thread_waitall();
    printf("counted %d of %d, thread_waitall returned %d\n", counter, THREADS * STEPS, result);
    return counter == THREADS * STEPS && result == 0 ? 0 : 1;
}
