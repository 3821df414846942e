/*
 * increment_unlocked: two threads add 1 to a shared counter each, reading
 * it, yielding, and writing it back, with no lock around the three steps.
 *
 * A thread that yields between its read and its write lets another thread
 * read the same value; both then write that value plus 1, and one increment
 * is lost. The second adder starts late (it has other work first: its
 * yield), so under first-in first-out order the first one writes before the
 * second reads, and the program works; `velkthread-view explore` finds the
 * order that loses an increment. increment_locked.c is the fix: a lock held
 * from the read to the write.
 */
#include <stdio.h>
#include <velkthread.h>

static int counter;

static void add_one(void) {
    int seen = counter;
    thread_yield(); /* anything that may give up the processor */
    counter = seen + 1;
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
    thread_create(adder, NULL);
    thread_create(late_adder, NULL);
    int result = thread_waitall();
    printf("counter is %d (2 expected)\n", counter);
    return result == 0 && counter == 2 ? 0 : 1;
}
